// Custom static pages: the five standard endpoints (filters, ordering, soft delete) and a
// lookup by slug.
#pragma once

#include <vector>

#include "modules/custom_static_pages/records.h"
#include "platform/db/query.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace custom_static_pages {

class CustomStaticPagesRepository {
 public:
  explicit CustomStaticPagesRepository(db::Database& db) : table_(db) {}
  std::vector<CustomStaticPages> GetAll(CustomStaticPagesQueryRequest& req);
  CustomStaticPages FindOne(uint64_t id) { return table_.FindOne(id); }
  // The oldest page with exactly this slug, active or not.
  CustomStaticPages FindOneBySlug(std::string_view slug) {
    return table_.Query().Where("slug = ?", slug).OrderBy("id", false).First();
  }
  void Create(CustomStaticPages& row) { table_.Insert(row); }
  void Update(uint64_t id, const CustomStaticPages& row, bool with_updated_at);
  void Delete(uint64_t id) { table_.SoftDelete(id); }

 private:
  db::Table<CustomStaticPages> table_;
};

class CustomStaticPagesService {
 public:
  CustomStaticPagesService(CustomStaticPagesRepository& repo, logging::Logger log) : repo_(repo), log_(log) {}
  std::vector<CustomStaticPagesResponse> All(CustomStaticPagesQueryRequest& req);
  CustomStaticPagesResponse Show(uint64_t id);
  CustomStaticPagesResponse ShowBySlug(std::string_view slug);
  CustomStaticPages Save(const CustomStaticPagesCreateRequest& request);
  void Update(uint64_t id, const CustomStaticPagesUpdateRequest& request);
  void Delete(uint64_t id);

 private:
  CustomStaticPagesRepository& repo_;
  logging::Logger log_;
};

struct CustomStaticPagesModule {
  CustomStaticPagesModule(db::Database& db, logging::Logger log) : repository(db), service(repository, log) {}
  void RegisterRoutes(http::Router& app);

  CustomStaticPagesRepository repository;
  CustomStaticPagesService service;
};

}  // namespace custom_static_pages
