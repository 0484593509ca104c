// Table declarations. A table row lists its columns once, next to its members:
//
//   struct Provinces {
//     static constexpr std::string_view kTable = "provinces";
//     int32_t id = 0;
//     std::string prov_name;
//     template <class V> void Columns(V& v) {
//       v("id", id, db::Serial);
//       v("prov_name", prov_name, db::Varchar);
//     }
//   };
//
// The same list drives migration, SELECT/INSERT/UPDATE and the JSON of the stored row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace db {

struct Col {
  std::string_view type;  // as PostgreSQL names it: int4, int8, varchar, varchar(255), text, ...
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  bool unique = false;
  bool index = false;
  std::string_view default_sql = {};
  std::string_view ref_table = {};
  std::string_view ref_column = {};
  std::string_view on_delete = {};  // the foreign key's ON DELETE action ("CASCADE"); none when empty

  constexpr Col PrimaryKey() const { Col c = *this; c.primary_key = true; c.not_null = true; return c; }
  constexpr Col NotNull() const { Col c = *this; c.not_null = true; return c; }
  constexpr Col Unique() const { Col c = *this; c.unique = true; return c; }
  constexpr Col Index() const { Col c = *this; c.index = true; return c; }
  constexpr Col Default(std::string_view sql) const { Col c = *this; c.default_sql = sql; return c; }
  constexpr Col References(std::string_view table, std::string_view column = "id") const {
    Col c = *this; c.ref_table = table; c.ref_column = column; return c;
  }
  constexpr Col OnDelete(std::string_view action) const { Col c = *this; c.on_delete = action; return c; }
};

inline constexpr Col Int4{.type = "int4"};
inline constexpr Col Int8{.type = "int8"};
inline constexpr Col Varchar{.type = "varchar"};
inline constexpr Col Text{.type = "text"};
inline constexpr Col Bool{.type = "bool"};
inline constexpr Col Timestamptz{.type = "timestamptz"};
inline constexpr Col TimestampNoTz{.type = "timestamp"};
inline constexpr Col Uuid{.type = "uuid"};
inline constexpr Col Int4Array{.type = "int4[]"};
inline constexpr Col Jsonb{.type = "jsonb"};
inline constexpr Col Bytea{.type = "bytea"};
inline constexpr Col Float8{.type = "float8"};
// Auto-increment primary keys.
inline constexpr Col Serial{.type = "int4", .primary_key = true, .auto_increment = true, .not_null = true};
inline constexpr Col BigSerial{.type = "int8", .primary_key = true, .auto_increment = true, .not_null = true};
// created_at / updated_at columns that default to the time of insertion.
inline constexpr Col CreatedAt = Timestamptz.Default("now()");
inline constexpr Col UpdatedAt = Timestamptz.Default("now()");

struct ColumnSchema {
  std::string name;
  Col col;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  bool HasColumn(std::string_view name) const;
  const ColumnSchema* Primary() const;
};

struct SchemaCollector {
  std::vector<ColumnSchema>& out;
  template <class M>
  void operator()(std::string_view name, M&, const Col& col) {
    out.push_back(ColumnSchema{std::string(name), col});
  }
};

// The schema of table row type T, built once.
template <class T>
const TableSchema& SchemaOf() {
  static const TableSchema schema = [] {
    TableSchema s{std::string(T::kTable), {}};
    T row{};
    SchemaCollector collector{s.columns};
    row.Columns(collector);
    return s;
  }();
  return schema;
}

}  // namespace db
