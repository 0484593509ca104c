#include "app/database/database.h"

#include "app/database/reference.h"
#include "modules/cities/records.h"
#include "modules/custom_static_pages/records.h"
#include "modules/districts/records.h"
#include "modules/feedbacks/records.h"
#include "modules/provinces/records.h"
#include "modules/user_levels/records.h"
#include "modules/users/records.h"
#include "platform/db/query.h"
#include "platform/middleware/records.h"

namespace app {

std::vector<const db::TableSchema*> Models() {
  using db::SchemaOf;
  // Each resource adds its tables here, in this order.
  return {
      &SchemaOf<ActivityLogTypes>(),
      &SchemaOf<middleware::AuditTrails>(),
      &SchemaOf<cities::Cities>(),
      &SchemaOf<middleware::CsrfTokenRecords>(),
      &SchemaOf<custom_static_pages::CustomStaticPages>(),
      &SchemaOf<districts::Districts>(),
      &SchemaOf<feedbacks::Feedbacks>(),
      &SchemaOf<users::ForgotPasswords>(),
      &SchemaOf<MasterApprovalStatuses>(),
      &SchemaOf<provinces::Provinces>(),
      &SchemaOf<users::OneTimePasswords>(),
      &SchemaOf<user_levels::UserLevels>(),
      &SchemaOf<users::Users>(),
  };
}

std::vector<const db::TableSchema*> ReferencedModels() { return {}; }

void MigrateModels(db::Database& db) {
  auto known = Models();
  for (const auto* t : ReferencedModels()) known.push_back(t);
  try {
    db::Migrate(db, Models(), known);
    db.Log().Info().Msg("Migrate the database entity succesfully!");
  } catch (const std::exception& e) {
    db.Log().Error().Err(e.what()).Msg("An unknown error occurred when to migrate the database!");
  }
}

void SeedModels(db::Database& db, const std::vector<db::Seeder*>& seeders) {
  const logging::Logger log = db.Log();
  for (db::Seeder* seeder : seeders) {
    int64_t count = 0;
    try {
      count = seeder->Count(db);
    } catch (const std::exception& e) {
      log.Error().Err(e.what()).Msg("An unknown error occurred when to seed the database!");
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
  SeedRows<ActivityLogTypes>(ex, {{1, "Login", true}, {2, "View", true}, {3, "Share", true}, {4, "Comment", true}});
}

}  // namespace app
