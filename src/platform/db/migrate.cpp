/*
 * Brings PostgreSQL tables in line with their declarations by comparing them with the catalog and
 * issuing DDL for what differs. Each table goes through the same order: the tables it references,
 * its columns, its indexes, then its foreign keys. One set of visited names is shared by the whole
 * call, so a table reached both directly and through a reference is handled once.
 */
#include "platform/db/migrate.h"

#include <map>
#include <set>

#include "platform/db/query.h"

namespace db {
namespace {

struct ExistingColumn {
  std::string udt_name;
  int64_t max_length = 0;
};

// information_schema's name for a declared type, and the length of varchar(n).
std::pair<std::string, int64_t> Normalise(std::string_view type) {
  // varchar(100) gives {varchar, 100} and int8[] gives {_int8, 0}, as PostgreSQL names an array
  // type by its element with an underscore. Declarations need these internal names: bigint would
  // never match int8 and would be altered on every run.
  int64_t length = 0;
  std::string base(type);
  if (const size_t open = base.find('('); open != std::string::npos) {
    length = std::strtoll(base.c_str() + open + 1, nullptr, 10);
    base = base.substr(0, open);
  }
  if (base.ends_with("[]")) base = "_" + base.substr(0, base.size() - 2);
  return {base, length};
}

std::string ColumnDefinition(const ColumnSchema& c, bool creating) {
  std::string type(c.col.type);
  if (c.col.auto_increment && creating) type = c.col.type == "int8" ? "bigserial" : "serial";
  std::string def = Quote(c.name) + " " + type;
  // PRIMARY KEY already implies NOT NULL.
  if (c.col.not_null && !c.col.primary_key) def += " NOT NULL";
  if (!c.col.default_sql.empty()) def += " DEFAULT " + std::string(c.col.default_sql);
  return def;
}

std::string IndexName(const TableSchema& t, const ColumnSchema& c) {
  return "idx_" + t.name + "_" + c.name;
}

std::string ForeignKeyName(const TableSchema& t, const ColumnSchema& c) {
  return "fk_" + t.name + "_" + c.name;
}

class Migrator {
 public:
  Migrator(Executor& ex, const std::vector<const TableSchema*>& known) : ex_(ex) {
    for (const TableSchema* t : known) known_[t->name] = t;
  }

  void Run(const TableSchema& table) {
    if (done_.count(table.name)) return;
    // Marked before the references are followed, so tables that reference each other do not
    // recurse forever.
    done_.insert(table.name);
    for (const auto& c : table.columns) {
      // A self reference needs no earlier table, since its constraint is added once the table
      // exists.
      if (c.col.ref_table.empty() || c.col.ref_table == table.name) continue;
      auto it = known_.find(std::string(c.col.ref_table));
      if (it != known_.end()) Run(*it->second);
    }
    const auto existing = Columns(table.name);
    if (existing.empty()) Create(table);
    else Alter(table, existing);
    Indexes(table);
    ForeignKeys(table);
  }

 private:
  std::map<std::string, ExistingColumn> Columns(const std::string& table) {
    // A type without a length reads as 0, the same as Normalise gives, so the two compare equal.
    const Result r = ex_.ExecOnce(
        "SELECT column_name, udt_name, COALESCE(character_maximum_length, 0) "
        "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1",
        MakeParams(table));
    std::map<std::string, ExistingColumn> out;
    for (int i = 0; i < r.Rows(); ++i)
      out[r.Get(i, 0)] = ExistingColumn{r.Get(i, 1), std::strtoll(r.Get(i, 2), nullptr, 10)};
    return out;
  }

  void Create(const TableSchema& t) {
    std::string sql = "CREATE TABLE " + Quote(t.name) + " (";
    // Collected into one table-level clause, so a key may span several columns.
    std::string keys;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) sql += ", ";
      sql += ColumnDefinition(t.columns[i], true);
      if (t.columns[i].col.primary_key) keys += (keys.empty() ? "" : ", ") + Quote(t.columns[i].name);
    }
    if (!keys.empty()) sql += ", PRIMARY KEY (" + keys + ")";
    sql += ")";
    ex_.ExecOnce(sql);
  }

  void Alter(const TableSchema& t, const std::map<std::string, ExistingColumn>& existing) {
    for (const auto& c : t.columns) {
      auto it = existing.find(c.name);
      if (it == existing.end()) {
        ex_.ExecOnce("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDefinition(c, true));
        continue;
      }
      const auto [udt, length] = Normalise(c.col.type);
      // A varchar(50) column declared as varchar(100) differs only in length, 50 against 100, and
      // is altered; nullability and defaults are not compared. The explicit cast cuts values too
      // long for a smaller varchar(n) rather than failing.
      if (it->second.udt_name == udt && it->second.max_length == length) continue;
      ex_.ExecOnce("ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name) + " TYPE " +
                   std::string(c.col.type) + " USING " + Quote(c.name) + "::" + std::string(c.col.type));
    }
  }

  void Indexes(const TableSchema& t) {
    for (const auto& c : t.columns) {
      if (!c.col.unique && !c.col.index) continue;
      // IF NOT EXISTS goes by name alone, so an existing index keeps its definition.
      ex_.ExecOnce(std::string(c.col.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                   " IF NOT EXISTS " + Quote(IndexName(t, c)) + " ON " + Quote(t.name) + " (" +
                   Quote(c.name) + ")");
    }
  }

  void ForeignKeys(const TableSchema& t) {
    for (const auto& c : t.columns) {
      if (c.col.ref_table.empty()) continue;
      const std::string name = ForeignKeyName(t, c);
      // ADD CONSTRAINT has no IF NOT EXISTS, so the catalog is asked first. Constraint names can
      // repeat across tables, hence the table check; to_regclass parses its text as an identifier,
      // so the name is passed quoted to keep its case.
      const Result r = ex_.ExecOnce(
          "SELECT 1 FROM pg_constraint WHERE conname = $1 AND conrelid = to_regclass($2)",
          MakeParams(name, Quote(t.name)));
      if (r.Rows() > 0) continue;
      ex_.ExecOnce("ALTER TABLE " + Quote(t.name) + " ADD CONSTRAINT " + Quote(name) +
                   " FOREIGN KEY (" + Quote(c.name) + ") REFERENCES " +
                   Quote(c.col.ref_table) + " (" + Quote(c.col.ref_column) + ")" +
                   (c.col.on_delete.empty() ? "" : " ON DELETE " + std::string(c.col.on_delete)));
    }
  }

  Executor& ex_;
  std::map<std::string, const TableSchema*> known_;
  std::set<std::string> done_;
};

}  // namespace

void Migrate(Executor& ex, const std::vector<const TableSchema*>& models,
             const std::vector<const TableSchema*>& known) {
  Migrator migrator(ex, known);
  for (const TableSchema* t : models) migrator.Run(*t);
}

}  // namespace db
