// Cities: reference data with the five standard endpoints in their plainest form.
#pragma once

#include <vector>

#include "modules/cities/records.h"
#include "platform/api/pagination.h"
#include "platform/db/query.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace cities {

class CitiesRepository {
 public:
  explicit CitiesRepository(db::Database& db) : table_(db) {}
  std::vector<Cities> GetAll(api::Pagination& p) { return table_.Query().Page(p, /*ordered=*/false); }
  Cities FindOne(uint64_t id) { return table_.FindOne(id); }
  void Create(Cities& row) { table_.Insert(row); }
  void Update(uint64_t id, const Cities& row) { table_.UpdateNonEmpty(id, row); }
  void Delete(uint64_t id) { table_.Delete(id); }

 private:
  db::Table<Cities> table_;
};

class CitiesService {
 public:
  CitiesService(CitiesRepository& repo, logging::Logger log) : repo_(repo), log_(log) {}
  std::vector<CitiesResponse> All(api::Pagination& p);
  CitiesResponse Show(uint64_t id);
  void Save(const CitiesCreateRequest& request);
  void Update(uint64_t id, const CitiesUpdateRequest& request);
  void Delete(uint64_t id);

 private:
  CitiesRepository& repo_;
  logging::Logger log_;
};

struct CitiesModule {
  CitiesModule(db::Database& db, logging::Logger log) : repository(db), service(repository, log) {}
  void RegisterRoutes(http::Router& app);

  CitiesRepository repository;
  CitiesService service;
};

}  // namespace cities
