// Provinces: reference data with the five standard endpoints in their plainest form.
#pragma once

#include <vector>

#include "modules/provinces/records.h"
#include "platform/api/pagination.h"
#include "platform/db/query.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace provinces {

class ProvincesRepository {
 public:
  explicit ProvincesRepository(db::Database& db) : table_(db) {}
  std::vector<Provinces> GetAll(api::Pagination& p) { return table_.Query().Page(p, /*ordered=*/false); }
  Provinces FindOne(uint64_t id) { return table_.FindOne(id); }
  void Create(Provinces& row) { table_.Insert(row); }
  void Update(uint64_t id, const Provinces& row) { table_.UpdateNonEmpty(id, row); }
  void Delete(uint64_t id) { table_.Delete(id); }

 private:
  db::Table<Provinces> table_;
};

class ProvincesService {
 public:
  ProvincesService(ProvincesRepository& repo, logging::Logger log) : repo_(repo), log_(log) {}
  std::vector<ProvincesResponse> All(api::Pagination& p);
  ProvincesResponse Show(uint64_t id);
  void Save(const ProvincesCreateRequest& request);
  void Update(uint64_t id, const ProvincesUpdateRequest& request);
  void Delete(uint64_t id);

 private:
  ProvincesRepository& repo_;
  logging::Logger log_;
};

struct ProvincesModule {
  ProvincesModule(db::Database& db, logging::Logger log) : repository(db), service(repository, log) {}
  void RegisterRoutes(http::Router& app);

  ProvincesRepository repository;
  ProvincesService service;
};

}  // namespace provinces
