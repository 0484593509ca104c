// Districts: reference data with the five standard endpoints in their plainest form.
#pragma once

#include <vector>

#include "modules/districts/records.h"
#include "platform/api/pagination.h"
#include "platform/db/query.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace districts {

class DistrictsRepository {
 public:
  explicit DistrictsRepository(db::Database& db) : table_(db) {}
  std::vector<Districts> GetAll(api::Pagination& p) { return table_.Query().Page(p, /*ordered=*/false); }
  Districts FindOne(uint64_t id) { return table_.FindOne(id); }
  void Create(Districts& row) { table_.Insert(row); }
  void Update(uint64_t id, const Districts& row) { table_.UpdateNonEmpty(id, row); }
  void Delete(uint64_t id) { table_.Delete(id); }

 private:
  db::Table<Districts> table_;
};

class DistrictsService {
 public:
  DistrictsService(DistrictsRepository& repo, logging::Logger log) : repo_(repo), log_(log) {}
  std::vector<DistrictsResponse> All(api::Pagination& p);
  DistrictsResponse Show(uint64_t id);
  void Save(const DistrictsCreateRequest& request);
  void Update(uint64_t id, const DistrictsUpdateRequest& request);
  void Delete(uint64_t id);

 private:
  DistrictsRepository& repo_;
  logging::Logger log_;
};

struct DistrictsModule {
  DistrictsModule(db::Database& db, logging::Logger log) : repository(db), service(repository, log) {}
  void RegisterRoutes(http::Router& app);

  DistrictsRepository repository;
  DistrictsService service;
};

}  // namespace districts
