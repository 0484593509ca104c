// The standard endpoints' repository and service, written once. A plain resource instantiates
// them with its records and states its variant in one line each:
//
//   using ProvincesService = resource::Crud<Provinces, ProvincesResponse>;
//   ProvincesService service{ctx.db, {.ordered = false}};
//
// A list with filters passes its QueryRequest, whose Where(query) adds one condition per
// present filter. A module that differs derives from Repository or Crud and replaces what
// differs.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/api/pagination.h"
#include "platform/db/query.h"
#include "platform/records/fields.h"

namespace resource {

// Orders a list as asked when `ordered`, else by id so that pages are stable. As asked: by
// sortBy when it names a column of the row (for the public, one the row declares
// SortedForPublic, which an index serves), else by id, in the direction asked; ties by id in
// the same direction, so a page's rows never depend on the plan.
template <class Row>
void OrderAsAsked(db::Query<Row>& query, const api::Pagination& p, bool ordered = true) {
  if (!ordered || p.sort_by.empty()) {
    query.OrderBy("id", false);
    return;
  }
  const bool descending = p.sort == "desc";
  std::string_view key = p.sort_by;
  if (!db::SchemaOf<Row>().HasColumn(key) ||
      (p.public_order && !records::SortedForPublic<Row>(key)))
    key = "id";
  query.OrderBy(key, descending);
  if (key != "id") query.OrderBy("id", descending);
}

// The list query: counts the matching rows into the paging record, then takes one page, in the
// order OrderAsAsked gives.
template <class Row>
std::vector<Row> Page(db::Query<Row>& query, api::Pagination& p, bool ordered = true) {
  OrderAsAsked(query, p, ordered);
  auto [count, rows] = query.Offset(p.offset).Limit(p.limit).CountAndFind();
  p.ApplyCount(count);
  return std::move(rows);
}

struct Variant {
  // Delete sets is_active to false, and lists show active rows only.
  bool soft_delete = false;
  // Lists follow sort and sortBy; the plain form counts, skips and takes in id order.
  bool ordered = true;
  // The columns an update writes, empty values included; none: the standard update (the
  // non-empty columns and updated_at).
  std::vector<std::string_view> update_columns = {};
};

template <class Row>
class Repository {
 public:
  Repository(db::Executor& ex, Variant variant) : table_(ex), variant_(std::move(variant)) {}

  std::vector<Row> GetAll(api::Pagination& p) const {
    db::Query<Row> q = List();
    return Page(q, p, variant_.ordered);
  }
  // `filters` is a QueryRequest: its pagination and Where(query).
  template <class Filters>
  std::vector<Row> GetAll(Filters& filters) const {
    db::Query<Row> q = List();
    filters.Where(q);
    return Page(q, filters.pagination, variant_.ordered);
  }
  Row FindOne(uint64_t id) const { return table_.FindOne(id); }
  void Create(Row& row) const { table_.Insert(row); }
  void Update(uint64_t id, const Row& row) const {
    if (variant_.update_columns.empty()) table_.UpdateNonEmpty(id, row);
    else table_.UpdateColumns(id, row, variant_.update_columns, /*touch_updated_at=*/true);
  }
  void Delete(uint64_t id) const {
    if (variant_.soft_delete) table_.SoftDelete(id);
    else table_.Delete(id);
  }

  const db::Table<Row>& Table() const { return table_; }

 private:
  db::Query<Row> List() const {
    db::Query<Row> q = table_.Query();
    if (variant_.soft_delete) q.Where("is_active = ?", true);
    return q;
  }

  db::Table<Row> table_;
  Variant variant_;
};

// What a create answers with: nothing, or the row as stored.
enum class Created { kNothing, kStoredRow };

// The service of the standard endpoints: rows from the repository, mapped to replies (by default
// the reply its row's declaration derives, records::ReplyOf).
template <class Row, class Response, auto Mapper = &records::ReplyOf<Response>, Created kCreated = Created::kNothing,
          class Repo = Repository<Row>>
class Crud {
 public:
  template <class... Args>
  explicit Crud(Args&&... repository_args) : repo_(std::forward<Args>(repository_args)...) {}

  template <class Query>
  std::vector<Response> All(Query& query) const {
    std::vector<Row> rows = repo_.GetAll(query);
    std::vector<Response> out;
    out.reserve(rows.size());
    for (const Row& row : rows) out.push_back(Mapper(row));
    return out;
  }
  Response Show(uint64_t id) const { return Mapper(repo_.FindOne(id)); }
  template <class CreateRequest>
  auto Save(const CreateRequest& request) const {
    Row row = request.ToEntity();
    repo_.Create(row);
    if constexpr (kCreated == Created::kStoredRow) return row;
  }
  template <class UpdateRequest>
  void Update(uint64_t id, const UpdateRequest& request) const {
    repo_.Update(id, request.ToEntity());
  }
  void Delete(uint64_t id) const { repo_.Delete(id); }

  const Repo& Repository() const { return repo_; }

 private:
  Repo repo_;
};

}  // namespace resource
