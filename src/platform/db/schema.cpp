/*
 * Linear lookups over a table's declared columns, by exact name or by the first flagged as primary
 * key.
 */
#include "platform/db/schema.h"

namespace db {

bool TableSchema::HasColumn(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return true;
  return false;
}

const ColumnSchema* TableSchema::Primary() const {
  for (const auto& c : columns)
    if (c.col.primary_key) return &c;
  return nullptr;
}

}  // namespace db
