// Schema migration from table declarations, and seeding of reference tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/schema.h"

namespace db {

// Creates missing tables (with keys, indexes, defaults and foreign keys), adds missing columns,
// indexes and constraints to existing ones and changes column types that differ. Nothing is
// dropped. A table that a listed one references is migrated first; `known` holds every table
// that may be referenced. Stops at the first failing table and rethrows its error.
void Migrate(Executor& ex, const std::vector<const TableSchema*>& models,
             const std::vector<const TableSchema*>& known);

// A reference table and the rows it starts with.
class Seeder {
 public:
  virtual ~Seeder() = default;
  virtual int64_t Count(Executor& ex) = 0;
  virtual void Seed(Executor& ex) = 0;
};

}  // namespace db
