// Indexes the routes' statements need once the tables are large, the statistics kept as the data
// is written (rollups) and the articles' search, all made by migration after the tables.
#pragma once

#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/query.h"

namespace app {

// Creates every index that is missing (pg_trgm first, for the LIKE '%...%' filters; without
// it, a warning and no trigram indexes). A second run changes nothing.
void MigrateIndexes(db::Database& db);
// The names of those indexes.
std::vector<std::string> IndexNames();

// Creates the rollup tables and the triggers that keep them, and fills them from the rows
// already stored, under a lock that holds writers back meanwhile. A rollup whose trigger is
// already in place is left as it is, so a second run changes nothing.
void MigrateRollups(db::Database& db);

// The articles' full-text search (the unaccent extension, its immutable wrapper, the generated
// search_vector column and its GIN index), made when missing; a failure is logged, not thrown,
// and leaves the rest of the schema as it is.
void MigrateSearch(db::Database& db);

}  // namespace app
