// The query builder and the table helpers repositories are made of. Conditions are written as
// they are given ("is_active = ?"), with `?` placeholders; every value is a bound parameter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/record.h"
#include "platform/db/database.h"
#include "platform/db/schema.h"
#include "platform/db/values.h"

namespace db {

// "a = ? AND b = ?" -> "a = $3 AND b = $4" when two parameters are already bound.
std::string NumberPlaceholders(std::string_view condition, size_t already_bound);
// Double-quoted identifier.
std::string Quote(std::string_view identifier);
// "%value%" lower-cased, for LOWER(column) LIKE ?.
std::string LikePattern(std::string_view value);

// The columns of T, qualified by its table, for SELECT lists.
template <class T>
const std::string& SelectList() {
  static const std::string list = [] {
    const TableSchema& s = SchemaOf<T>();
    std::string out;
    for (const auto& c : s.columns) {
      if (!out.empty()) out += ", ";
      out += Quote(s.name) + "." + Quote(c.name);
    }
    return out;
  }();
  return list;
}

// Reads every row of `result` into T by column name.
template <class T>
std::vector<T> ReadRows(const Result& result) {
  const TableSchema& schema = SchemaOf<T>();
  std::vector<int> index;
  index.reserve(schema.columns.size());
  for (const auto& c : schema.columns) index.push_back(result.ColumnIndex(c.name));
  std::vector<T> rows(static_cast<size_t>(result.Rows()));
  for (int r = 0; r < result.Rows(); ++r) {
    size_t k = 0;
    auto reader = [&](std::string_view, auto& m, const Col&) {
      const int col = index[k++];
      if (col >= 0) FromText(result.Get(r, col), m);
    };
    rows[static_cast<size_t>(r)].Columns(reader);
  }
  return rows;
}

template <class T>
class Query {
 public:
  explicit Query(Executor& ex) : ex_(ex) {}

  template <class... Args>
  Query& Where(std::string_view condition, const Args&... args) {
    where_ += where_.empty() ? " WHERE " : " AND ";
    where_ += "(" + NumberPlaceholders(condition, params_.size()) + ")";
    (params_.push_back(ToParam(args)), ...);
    return *this;
  }
  // Case-insensitive substring match: LOWER(column) LIKE '%value%'.
  Query& WhereLike(std::string_view column, std::string_view value) {
    return Where("LOWER(" + Quote(column) + ") LIKE ?", LikePattern(value));
  }
  // A raw JOIN clause ("JOIN user_levels ON ..."); its values are bound like conditions.
  template <class... Args>
  Query& Join(std::string_view clause, const Args&... args) {
    joins_ += " " + NumberPlaceholders(clause, params_.size());
    (params_.push_back(ToParam(args)), ...);
    return *this;
  }
  // Orders by `column` when it names a column of the table, otherwise by id.
  Query& OrderBy(std::string_view column, bool descending) {
    const TableSchema& s = SchemaOf<T>();
    const std::string_view safe = s.HasColumn(column) ? column : std::string_view("id");
    order_ += order_.empty() ? " ORDER BY " : ", ";
    order_ += Quote(s.name) + "." + Quote(safe) + (descending ? " DESC" : "");
    return *this;
  }
  // A fixed ordering written by the module ("created_at DESC").
  Query& OrderRaw(std::string_view clause) {
    order_ += order_.empty() ? " ORDER BY " : ", ";
    order_ += clause;
    return *this;
  }
  Query& Limit(int64_t n) { limit_ = n; return *this; }
  Query& Offset(int64_t n) { offset_ = n; return *this; }

  int64_t Count() {
    const Statement count = CountStatement();
    return CountOf(ex_.Exec(count.sql, count.params));
  }

  std::vector<T> Find() {
    const Statement find = FindStatement();
    return ReadRows<T>(ex_.Exec(find.sql, find.params));
  }

  // The rows matching the conditions, counted, and the page of them Find gives: both sent
  // together, so a paged list costs one round trip, and counted in the same snapshot.
  struct Counted {
    int64_t count = 0;
    std::vector<T> rows;
  };
  // Counts with `statement` instead of count(*) over the query (a total kept as rows are
  // written); it must count exactly the rows the query selects.
  Query& CountFrom(Statement statement) {
    count_from_ = std::move(statement);
    return *this;
  }

  Counted CountAndFind() {
    const std::vector<Result> results = ex_.ExecAll({CountStatement(), FindStatement()});
    return Counted{CountOf(results[0]), ReadRows<T>(results[1])};
  }

  // The query's joins, conditions and order under another select list, without limit or offset.
  Statement Select(std::string_view columns) const {
    return {"SELECT " + std::string(columns) + " FROM " + Quote(SchemaOf<T>().name) + joins_ + where_ + order_,
            params_};
  }

  // The first row; NotFound when there is none.
  T First() {
    if (order_.empty()) OrderBy("id", false);
    limit_ = 1;
    std::vector<T> rows = Find();
    if (rows.empty()) throw NotFound();
    return std::move(rows.front());
  }


 private:
  Statement CountStatement() const {
    if (count_from_) return *count_from_;
    return {"SELECT count(*) FROM " + Quote(SchemaOf<T>().name) + joins_ + where_, params_};
  }
  Statement FindStatement() const {
    const TableSchema& schema = SchemaOf<T>();
    const std::string table = Quote(schema.name);
    Statement s{joins_ + where_ + order_, params_};
    // Negative limits and offsets mean "none".
    if (limit_ >= 0) {
      s.params.push_back(std::to_string(limit_));
      s.sql += " LIMIT $" + std::to_string(s.params.size());
    }
    if (offset_ > 0) {
      s.params.push_back(std::to_string(offset_));
      s.sql += " OFFSET $" + std::to_string(s.params.size());
    }
    const ColumnSchema* key = schema.Primary();
    if (offset_ > 0 && !order_.empty() && key) {
      // OFFSET reads every row it skips whole. Past the first page the page's keys are found
      // first, in the list's order (an index-only scan where an index leads with the order), and
      // only the page's rows are read, kept in that order (a joined row listed twice stays twice).
      const std::string column = table + "." + Quote(key->name);
      s.sql = "SELECT " + SelectList<T>() + " FROM unnest(ARRAY(SELECT " + column + " FROM " +
              table + s.sql + ")) WITH ORDINALITY AS page(id, ordinal) JOIN " + table + " ON " +
              column + " = page.id ORDER BY page.ordinal";
    } else {
      s.sql = "SELECT " + SelectList<T>() + " FROM " + table + s.sql;
    }
    return s;
  }
  static int64_t CountOf(const Result& r) { return r.Rows() > 0 ? std::strtoll(r.Get(0, 0), nullptr, 10) : 0; }

  Executor& ex_;
  std::string joins_;
  std::string where_;
  std::string order_;
  Params params_;
  std::optional<Statement> count_from_;
  int64_t limit_ = -1;
  int64_t offset_ = -1;
};

// Column values of a row, for INSERT and UPDATE.
struct Assignment {
  std::string column;
  Param value;
};

template <class T>
class Table {
 public:
  explicit Table(Executor& ex) : ex_(ex) {}

  db::Query<T> Query() const { return db::Query<T>(ex_); }
  // What statements run on (the pool, or one transaction's connection).
  Executor& Db() const { return ex_; }

  // The row with primary key `id`, active or not; NotFound when missing.
  T FindOne(uint64_t id) const { return Query().Where("id = ?", id).First(); }

  // Inserts `row` and reads it back as stored (ids and defaults filled). An auto-increment key
  // left at 0 and empty columns that have a default are left to the database.
  void Insert(T& row) const {
    std::vector<Assignment> values;
    auto collect = [&](std::string_view name, auto& m, const Col& col) {
      if ((col.auto_increment || !col.default_sql.empty()) && records::IsEmptyValue(m)) return;
      values.push_back(Assignment{std::string(name), ToParam(m)});
    };
    row.Columns(collect);
    std::string columns, placeholders;
    Params params;
    for (auto& a : values) {
      if (!columns.empty()) columns += ", ", placeholders += ", ";
      columns += Quote(a.column);
      params.push_back(std::move(a.value));
      placeholders += "$" + std::to_string(params.size());
    }
    const std::string table = Quote(SchemaOf<T>().name);
    const std::string sql = columns.empty()
        ? "INSERT INTO " + table + " DEFAULT VALUES RETURNING " + SelectList<T>()
        : "INSERT INTO " + table + " (" + columns + ") VALUES (" + placeholders + ") RETURNING " + SelectList<T>();
    std::vector<T> stored = ReadRows<T>(ex_.Exec(sql, params));
    if (!stored.empty()) row = std::move(stored.front());
  }

  // The standard update: writes the columns whose value in `row` is not empty, and updated_at.
  void UpdateNonEmpty(uint64_t id, const T& row) const {
    std::vector<Assignment> values;
    auto collect = [&](std::string_view name, auto& m, const Col& col) {
      if (col.primary_key || name == "updated_at" || records::IsEmptyValue(m)) return;
      values.push_back(Assignment{std::string(name), ToParam(m)});
    };
    const_cast<T&>(row).Columns(collect);
    Update(id, std::move(values), true);
  }

  // Writes exactly `columns` of `row` (empty values included).
  void UpdateColumns(uint64_t id, const T& row, const std::vector<std::string_view>& columns,
                     bool touch_updated_at = false) const {
    std::vector<Assignment> values;
    auto collect = [&](std::string_view name, auto& m, const Col&) {
      for (auto wanted : columns)
        if (wanted == name) values.push_back(Assignment{std::string(name), ToParam(m)});
    };
    const_cast<T&>(row).Columns(collect);
    Update(id, std::move(values), touch_updated_at);
  }

  // One targeted UPDATE of the given columns; returns the number of rows changed.
  int64_t Update(uint64_t id, std::vector<Assignment> values, bool touch_updated_at = false) const {
    const TableSchema& schema = SchemaOf<T>();
    std::string sets;
    Params params;
    for (auto& a : values) {
      if (!sets.empty()) sets += ", ";
      params.push_back(std::move(a.value));
      sets += Quote(a.column) + " = $" + std::to_string(params.size());
    }
    if (touch_updated_at && schema.HasColumn("updated_at")) {
      if (!sets.empty()) sets += ", ";
      sets += "\"updated_at\" = now()";
    }
    if (sets.empty()) return 0;
    params.push_back(std::to_string(id));
    return ex_.Exec("UPDATE " + Quote(schema.name) + " SET " + sets + " WHERE \"id\" = $" +
                        std::to_string(params.size()), params)
        .Affected();
  }

  // Hard delete; a missing id is not an error.
  void Delete(uint64_t id) const {
    ex_.Exec("DELETE FROM " + Quote(SchemaOf<T>().name) + " WHERE \"id\" = $1", MakeParams(id));
  }

  // Soft delete: the row must exist; it keeps everything but is_active.
  void SoftDelete(uint64_t id) const {
    FindOne(id);
    Update(id, {Assignment{"is_active", ToParam(false)}});
  }

 private:
  Executor& ex_;
};

}  // namespace db
