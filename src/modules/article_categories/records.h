// Article categories: table row, requests, query and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace article_categories {

// The stored row. kFields ties each member to its column, key, column type, rules and the requests
// or reply it appears in, so a new column needs both a member and an entry there. The reply
// further down is written by hand, so a column meant for clients also needs a member and a line in
// its Fields.
struct ArticleCategories {
  static constexpr std::string_view kTable = "article_categories";
  int32_t id = 0;
  std::string title;
  std::string description;
  // Marked for the reply alone, so neither request can carry it; the repository writes it through
  // SetThumbnail.
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> slug;
  std::optional<int32_t> parent_id;
  std::optional<std::string> tags;
  // Its mask in kFields is 0, which keeps it out of both requests, and the handwritten reply has
  // no member for it either. It is still a real column and one of the two marked as sortable for
  // the public.
  std::optional<int32_t> position;
  std::optional<int32_t> created_by_id;
  // Accepted on create and shown in the reply, but not marked for update, so the update request
  // cannot change it.
  std::optional<int32_t> old_category_id;
  int32_t status_id = 0;
  // Not in the create request, but in the update request together with published_at, so a client
  // publishes a category by updating it.
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // createdById names the creator; the service checks that user exists (a create without it
  // takes the caller), and an update writes created_by_id only when it is sent. The requests
  // list their keys in orders of their own. The reply is written out below (a thumbnail address,
  // the tags as a list and an enabled flag are computed), and so are the filters (on the joined
  // list's qualified columns).
  static constexpr auto kFields = records::Declare(
      //             column             member                              key              type                       rules       appears in
      records::Field("id",              &ArticleCategories::id,              "id",            db::Serial,                "required", records::kUpdate | records::kReply),
      records::Field("title",           &ArticleCategories::title,           "title",         db::Varchar,               "required", records::kEverywhere)
          .SortedForPublic(),
      records::Field("description",     &ArticleCategories::description,     "description",   db::Varchar,               "required", records::kEverywhere),
      records::Field("thumbnail_path",  &ArticleCategories::thumbnail_path,  "thumbnailPath", db::Varchar,               "",         records::kReply),
      records::Field("slug",            &ArticleCategories::slug,            "slug",          db::Varchar,               "",         records::kEverywhere),
      records::Field("parent_id",       &ArticleCategories::parent_id,       "parentId",      db::Int4,                  "",         records::kEverywhere),
      records::Field("tags",            &ArticleCategories::tags,            "tags",          db::Varchar,               "",         records::kEverywhere),
      records::Field("position",        &ArticleCategories::position,        "position",      db::Int4,                  "",         0)
          .SortedForPublic(),
      // the caller who made it; a body's createdById is not read
      records::Field("created_by_id",   &ArticleCategories::created_by_id,   "createdById",   db::Int4,                  "",         records::kReply),
      records::Field("old_category_id", &ArticleCategories::old_category_id, "oldCategoryId", db::Int4,                  "",         records::kCreate | records::kReply),
      records::Field("status_id",       &ArticleCategories::status_id,       "statusId",      db::Int4.Default("1"),     "required", records::kEverywhere),
      records::Field("is_publish",      &ArticleCategories::is_publish,      "isPublish",     db::Bool.Default("false"), "",         records::kUpdate | records::kReply),
      records::Field("published_at",    &ArticleCategories::published_at,    "publishedAt",   db::TimestampNoTz,         "",         records::kUpdate | records::kReply),
      records::Field("is_active",       &ArticleCategories::is_active,       "isActive",      db::Bool.Default("true"),  "",         records::kReply),
      records::Field("created_at",      &ArticleCategories::created_at,      "createdAt",     db::CreatedAt,             "",         records::kReply),
      records::Field("updated_at",      &ArticleCategories::updated_at,      "updatedAt",     db::UpdatedAt,             "",         records::kReply));
  // These are the seven keys marked for create in kFields: the six marked kEverywhere plus
  // oldCategoryId. Keep the two in step when a mark changes.
  static constexpr auto kCreateOrder = records::Keys("title", "description", "statusId", "tags", "slug", "parentId",
                                                     "oldCategoryId");
  // Nine keys: the six marked kEverywhere plus id, isPublish and publishedAt, which are marked for
  // update but not for create.
  static constexpr auto kUpdateOrder = records::Keys("id", "title", "description", "statusId", "tags", "slug", "parentId",
                                                     "isPublish", "publishedAt");
  // Walks kFields instead of naming members, so the visitor sees the columns in the order they are
  // declared there.
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// Its fields come from the kCreate marks in kFields. created_by_id has no such mark, so the
// creator has to be set from the caller and not from the body.
struct ArticleCategoriesCreateRequest : records::Input<ArticleCategories, records::kCreate> {};
// Its fields come from the kUpdate marks, which unlike create include the id and the two
// publishing fields.
struct ArticleCategoriesUpdateRequest : records::Input<ArticleCategories, records::kUpdate> {};

// The list filters, and the caller's level the service adds.
struct ArticleCategoriesQueryRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<int64_t> parent_id;
  std::optional<int64_t> status_id;
  // Three states matter here: unset does not narrow by publication, while true and false each ask
  // for one side.
  std::optional<bool> is_publish;
  // The two level fields have no counterpart in the query context below, so a client cannot send
  // them; they stay unset until code that knows the caller fills them in.
  std::optional<int32_t> user_level_id;
  std::optional<int32_t> user_level_number;
  bool published_only = false;  // the public's view: published categories only
  api::Pagination pagination;
};

// The query string as received: each filter is text and starts empty. Typing is left to
// ToParamRequest, so the parsing rules sit in the api filter helpers and not in the binding.
struct ArticleCategoriesQueryRequestContext {
  std::string title;
  std::string description;
  std::string parent_id;
  std::string status_id;
  std::string is_publish;

  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("description", description);
    v("parentId", parent_id);
    v("statusId", status_id);
    v("isPublish", is_publish);
  }
  // Converts the five text filters into typed optionals. Members not named here keep their
  // defaults: both level fields unset, published_only false and a default pagination, so whoever
  // needs the public view or a certain page must set it on the result. The designated initializers
  // have to follow the member order of ArticleCategoriesQueryRequest, or the code does not
  // compile.
  ArticleCategoriesQueryRequest ToParamRequest() const {
    return {.title = api::TextFilter(title),
            .description = api::TextFilter(description),
            .parent_id = api::IntFilter(parent_id),
            .status_id = api::IntFilter(status_id),
            .is_publish = api::BoolFilter(is_publish)};
  }
};

// What clients receive, filled by ArticleCategoriesResponseMapper. Except for position, each
// column of the row has a counterpart here.
struct ArticleCategoriesResponse {
  int32_t id = 0;
  std::string title;
  std::string description;
  // A plain string, unlike thumbnail_path, so a category without a thumbnail still has a value
  // here.
  std::string thumbnail_url;
  std::optional<std::string> slug;
  // The row keeps its tags in one string, while clients get a list. Being optional, it can tell no
  // value from an empty list.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> thumbnail_path;
  std::optional<int32_t> parent_id;
  std::optional<int32_t> old_category_id;
  std::optional<int32_t> created_by_id;
  int32_t status_id = 0;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  // Has no column of its own and is separate from is_active, which is copied under its own key.
  std::optional<bool> is_enabled;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // The strings are the keys clients depend on. A member added above without a line here is not
  // visited, so it would be missing from the reply.
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("title", title);
    v("description", description);
    v("thumbnailUrl", thumbnail_url);
    v("slug", slug);
    v("tags", tags);
    v("thumbnailPath", thumbnail_path);
    v("parentId", parent_id);
    v("oldCategoryId", old_category_id);
    v("createdById", created_by_id);
    v("statusId", status_id);
    v("isPublish", is_publish);
    v("publishedAt", published_at);
    v("isEnabled", is_enabled);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

// `domain` is the application's public address (app.domain).
ArticleCategoriesResponse ArticleCategoriesResponseMapper(const ArticleCategories& row, const std::string& domain);

}  // namespace article_categories
