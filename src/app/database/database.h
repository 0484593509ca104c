// Migration and seeding of this system's tables.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/migrate.h"

namespace app {

// Every table, the platform's and each module's, in migration order.
std::vector<const db::TableSchema*> Models();
// Tables created only because a listed one references them.
std::vector<const db::TableSchema*> ReferencedModels();

// Creates or updates every table; logs the outcome and never throws. False when it failed: the
// schema may then be half made.
[[nodiscard]] bool MigrateModels(db::Database& db);

// The seeders the modules declare, in module order (after the platform's own).
std::vector<std::unique_ptr<db::Seeder>> ModuleSeeders();

// Runs the seeders in order: a table holding any row is left alone. Never throws.
void SeedModels(db::Database& db, const std::vector<db::Seeder*>& seeders);

class MasterApprovalStatusesSeeder : public db::Seeder {
 public:
  int64_t Count(db::Executor& ex) override;
  void Seed(db::Executor& ex) override;
};

class ActivityLogsSeeder : public db::Seeder {
 public:
  int64_t Count(db::Executor& ex) override;
  void Seed(db::Executor& ex) override;
};

}  // namespace app
