// Custom static pages: the five standard endpoints (filters, ordering, soft delete) and a
// lookup by slug.
#pragma once

#include <string_view>
#include <vector>

#include "modules/custom_static_pages/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace custom_static_pages {

class CustomStaticPagesRepository : public resource::Repository<CustomStaticPages> {
 public:
  explicit CustomStaticPagesRepository(db::Database& db) : Repository(db, {.soft_delete = true}) {}
  // The oldest page with exactly this slug, active or not.
  CustomStaticPages FindOneBySlug(std::string_view slug) const {
    return Table().Query().Where("slug = ?", slug).OrderBy("id", false).First();
  }
  // The page's texts; updated_at only when the request carries one.
  void Update(uint64_t id, const CustomStaticPages& row, bool with_updated_at) const;
};

class CustomStaticPagesService
    : public resource::Crud<CustomStaticPages, CustomStaticPagesResponse, &records::ReplyOf<CustomStaticPagesResponse>,
                            resource::Created::kStoredRow, CustomStaticPagesRepository> {
 public:
  using Crud::Crud;
  CustomStaticPagesResponse ShowBySlug(std::string_view slug) const {
    return records::ReplyOf<CustomStaticPagesResponse>(Repository().FindOneBySlug(slug));
  }
  void Update(uint64_t id, const CustomStaticPagesUpdateRequest& request) const {
    Repository().Update(id, request.ToEntity(), request.updated_at.has_value());
  }
};

class CustomStaticPagesModule : public resource::CrudModule<CustomStaticPagesService, CustomStaticPages> {
 public:
  explicit CustomStaticPagesModule(resource::Context& ctx) : CrudModule(ctx) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace custom_static_pages
