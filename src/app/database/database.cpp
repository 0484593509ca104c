/*
 * Gathers the table schemas of the platform and the modules, brings the database up to them, and
 * fills empty tables with starting rows. The schema list is rebuilt from the module registrations
 * on each call and sorted by a fixed list of names. Migration makes the tables first, then the
 * indexes, rollups and search that sit on them. Seeding is a separate pass that needs those tables
 * to exist, and a failure in one seeder does not stop the next.
 */
#include "app/database/database.h"

#include <algorithm>
#include <iterator>

#include "app/database/indexes.h"
#include "app/database/reference.h"
#include "app/job_leases.h"
#include "app/modules.h"
#include "platform/db/query.h"
#include "platform/middleware/records.h"

namespace app {

namespace {

// The order tables are migrated in, by name; a table a listed one references is created before
// it in any case.
constexpr std::string_view kMigrationOrder[] = {
    "activity_logs", "activity_log_types", "articles", "article_categories", "article_approvals",
    "article_category_details", "article_files", "article_comments", "approval_histories",
    "audit_trails", "banners", "clients", "client_approval_settings", "cities",
    "csrf_token_records", "custom_static_pages", "districts", "feedbacks", "forgot_passwords",
    "galleries", "gallery_files", "job_leases", "master_approval_statuses",
    "product_specifications", "products", "promotions", "provinces", "one_time_passwords",
    "sales_agents", "user_levels", "user_roles", "user_role_accesses", "users",
    "user_role_level_details",
};

// The rank is the position in the list: "activity_logs" gives 0 and "articles" 2. A name not found
// gives the list's length, 34, so unlisted tables tie behind all the listed ones, and only a
// stable sort keeps them in module order.
size_t MigrationRank(std::string_view table) {
  const auto* end = std::end(kMigrationOrder);
  return static_cast<size_t>(std::find(std::begin(kMigrationOrder), end, table) - std::begin(kMigrationOrder));
}

}  // namespace

std::vector<const db::TableSchema*> Models() {
  using db::SchemaOf;
  // The platform's own tables, then every module's.
  std::vector<const db::TableSchema*> tables = {
      &SchemaOf<ActivityLogTypes>(),
      &SchemaOf<middleware::AuditTrails>(),
      &SchemaOf<middleware::CsrfTokenRecords>(),
      &SchemaOf<JobLeases>(),
      &SchemaOf<MasterApprovalStatuses>(),
  };
  for (const resource::Registration& module : ModuleList()) {
    // A module may have no tables to declare, and its hook is then unset and must not be called.
    if (!module.tables) continue;
    for (const db::TableSchema* t : module.tables()) tables.push_back(t);
  }
  // Tables named in the order keep it; any other follows in module order.
  std::stable_sort(tables.begin(), tables.end(), [](const db::TableSchema* a, const db::TableSchema* b) {
    return MigrationRank(a->name) < MigrationRank(b->name);
  });
  return tables;
}

std::vector<const db::TableSchema*> ReferencedModels() { return {}; }

bool MigrateModels(db::Database& db) {
  auto known = Models();
  for (const auto* t : ReferencedModels()) known.push_back(t);
  try {
    db::Migrate(db, Models(), known);
    // These steps need the tables in place: an index whose table is absent is skipped, and the
    // rollup triggers are created on existing tables. An exception here skips the steps after it
    // and makes the result false.
    MigrateIndexes(db);
    MigrateRollups(db);
    MigrateSearch(db);
    db.Log().Info().Msg("Migrate the database entity succesfully!");
    return true;
  } catch (const std::exception& e) {
    db.Log().Error().Err(e.what()).Msg("An unknown error occurred when to migrate the database!");
    return false;
  }
}

std::vector<std::unique_ptr<db::Seeder>> ModuleSeeders() {
  std::vector<std::unique_ptr<db::Seeder>> out;
  for (const resource::Registration& module : ModuleList()) {
    if (!module.seeders) continue;
    for (auto& seeder : module.seeders()) out.push_back(std::move(seeder));
  }
  return out;
}

// The pointers are borrowed, so whoever holds the seeders must keep them alive until this returns.
void SeedModels(db::Database& db, const std::vector<db::Seeder*>& seeders) {
  const logging::Logger log = db.Log();
  for (db::Seeder* seeder : seeders) {
    int64_t count = 0;
    try {
      count = seeder->Count(db);
    } catch (const std::exception& e) {
      log.Error().Err(e.what()).Msg("An unknown error occurred when to seed the database!");
      // A failed count is treated as an empty table, so the seeder still gets its try.
      count = 0;
    }
    if (count > 0) {
      log.Info().Msg("Database is already seeded!");
      continue;
    }
    try {
      seeder->Seed(db);
      log.Info().Msg("Seeded the database successfully!");
    } catch (const std::exception& e) {
      log.Error().Err(e.what()).Msg("An unknown error occurred when to seed the database!");
    }
  }
  log.Info().Msg("Seeded the database succesfully!");
}

namespace {

// Inserts rows one at a time with their explicit ids, then moves the id sequence past them so
// later inserts without an id do not collide.
template <class T>
void SeedRows(db::Executor& ex, std::vector<T> rows) {
  db::Table<T> table(ex);
  for (T& row : rows) table.Insert(row);
  const std::string name(T::kTable);
  // The sequence lookup takes the table name as a text parameter, but FROM needs an identifier,
  // hence the quoting. With ids 1 to 3 inserted, the sequence is set to 3 and the next generated
  // id is 4.
  ex.ExecOnce("SELECT setval(pg_get_serial_sequence($1, 'id'), (SELECT MAX(id) FROM " +
                  db::Quote(name) + "))",
              db::MakeParams(name));
}

}  // namespace

int64_t MasterApprovalStatusesSeeder::Count(db::Executor& ex) {
  return db::Query<MasterApprovalStatuses>(ex).Count();
}

void MasterApprovalStatusesSeeder::Seed(db::Executor& ex) {
  SeedRows<MasterApprovalStatuses>(ex, {{1, "Accepted", true}, {2, "Need Update", true}, {3, "Rejected", true}});
}

int64_t ActivityLogsSeeder::Count(db::Executor& ex) { return db::Query<ActivityLogTypes>(ex).Count(); }

void ActivityLogsSeeder::Seed(db::Executor& ex) {
  // Ids are fixed because other code compares against them: the activity rollup counts a log as a
  // view when its type is 2.
  SeedRows<ActivityLogTypes>(ex, {{1, "Login", true}, {2, "View", true}, {3, "Share", true}, {4, "Comment", true}});
}

}  // namespace app
