/*
 * Keeps article categories and their thumbnails: listing, lookup by id, former id or slug,
 * creation, update, deletion, and upload and streaming of the image. Handlers call the service,
 * which works out the caller, applies the published-only restriction and goes to the repository
 * for rows and to minio_ for image bytes. The row holds only the object name of its thumbnail;
 * replies carry a viewer address made from the category's id. created_by_id, set from the caller
 * at creation, later decides both whose level group sees a category and who counts as its owner.
 */
#include "modules/article_categories/article_categories.h"

#include "platform/api/routes.h"
#include "platform/resource/media.h"
#include "platform/resource/owners.h"
#include "platform/storage/object_name.h"

namespace article_categories {
namespace {

// <stem, spaces kept>_<n>.<ext> under articles/category/thumbnail/ (no date folders).
resource::StoredName ThumbnailName(std::string_view upload_name) {
  const std::optional<std::string> extension = storage::FileExtension(upload_name);
  if (!extension) throw base::InvalidInput("the thumbnail's file name has no extension");
  // For example, an upload called banner.png with the random number 42 is stored as banner_42.png;
  // the number makes a clash between uploads of the same title unlikely in this undated folder.
  const std::string file_name = storage::FileTitle(upload_name) + "_" +
                                std::to_string(storage::DefaultNameSource().random()) + "." + *extension;
  return {file_name, "articles/category/thumbnail/" + file_name};
}

}  // namespace

// is_enabled is null in every reply made here. The thumbnail address is built from the id, so it
// stays the same when the image is replaced: with id 7 it ends in
// /article-categories/thumbnail/viewer/7. A row with no thumbnail_path gets an empty string
// instead.
ArticleCategoriesResponse ArticleCategoriesResponseMapper(const ArticleCategories& row, const std::string& domain) {
  std::optional<std::vector<std::string>> tags;
  if (row.tags) {
    // Split at every comma, parts kept as written.
    tags.emplace();
    // For "a, b," the parts are "a", " b" and "": nothing is trimmed, a trailing comma adds an
    // empty part, and an empty column gives one empty part. At the last part find returns npos and
    // substr takes the remainder.
    std::string_view rest = *row.tags;
    while (true) {
      const size_t comma = rest.find(',');
      tags->emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {.id = row.id,
          .title = row.title,
          .description = row.description,
          .thumbnail_url = row.thumbnail_path
                               ? domain + "/article-categories/thumbnail/viewer/" + std::to_string(row.id)
                               : std::string(),
          .slug = row.slug,
          .tags = std::move(tags),
          .thumbnail_path = row.thumbnail_path,
          .parent_id = row.parent_id,
          .old_category_id = row.old_category_id,
          .created_by_id = row.created_by_id,
          .status_id = row.status_id,
          .is_publish = row.is_publish,
          .published_at = row.published_at,
          .is_enabled = std::nullopt,
          .is_active = row.is_active,
          .created_at = row.created_at,
          .updated_at = row.updated_at};
}

// ---- repository

std::vector<ArticleCategories> ArticleCategoriesRepository::GetAll(ArticleCategoriesQueryRequest& req) const {
  db::Query<ArticleCategories> q = Table().Query();
  // Applied only when both level fields are known and the number is above 1; otherwise no group
  // filter is added.
  if (req.user_level_number && *req.user_level_number > 1 && req.user_level_id) {
    // Callers below the top level see the categories created within their level group.
    q.Join("LEFT JOIN users ON article_categories.created_by_id = users.id");
    q.Join("LEFT JOIN user_levels ON users.user_level_id = user_levels.id");
    // With level id 5 this keeps categories whose creator is at level 5 or at a level whose parent
    // is 5, so one step down and no further. A category without a creator has NULL here after the
    // LEFT JOINs and drops out.
    q.Where("user_levels.id = ? or user_levels.parent_level_id = ?", *req.user_level_id, *req.user_level_id);
  }
  // Columns carry the table name because the joined tables may have columns of the same name,
  // which SQL would reject as ambiguous.
  q.Where("article_categories.is_active = ?", true);
  if (req.title) q.Where("LOWER(article_categories.title) LIKE ?", db::LikePattern(*req.title));
  if (req.description) q.Where("LOWER(article_categories.description) LIKE ?", db::LikePattern(*req.description));
  if (req.parent_id) q.Where("article_categories.parent_id = ?", *req.parent_id);
  if (req.is_publish) q.Where("article_categories.is_publish = ?", *req.is_publish);
  if (req.status_id) q.Where("article_categories.status_id = ?", *req.status_id);
  // Added on top of the is_publish filter, not in place of it, so asking for unpublished
  // categories here finds nothing.
  if (req.published_only) q.Where("article_categories.is_publish = ?", true);
  return resource::Page(q, req.pagination);
}

ArticleCategories ArticleCategoriesRepository::FindOneBy(std::string_view column, std::string_view value) const {
  // `column` is one of this module's own names, never client text.
  return Table().Query().Where(std::string(column) + " = ?", std::string(value)).First();
}

void ArticleCategoriesRepository::Update(uint64_t id, const ArticleCategories& row) const {
  Table().UpdateColumns(id, row, records::UpdatedColumns<ArticleCategories>(),
                        /*touch_updated_at=*/true);
}

void ArticleCategoriesRepository::SetThumbnail(uint64_t id, const std::string& path) const {
  Table().Update(id, {db::Assignment{"thumbnail_path", db::ToParam(path)}});
}

bool ArticleCategoriesRepository::ThumbnailPathTaken(const std::string& path) const {
  return Table().Query().Where("thumbnail_path = ?", path).Count() > 0;
}

// Inactive categories count too. A repeated id counts once, as rows are counted and not list
// entries: {3, 3, 9} with both rows present gives 2, so compare the result with the number of
// distinct ids.
size_t ArticleCategoriesRepository::CountByIds(const std::vector<int32_t>& ids) const {
  if (ids.empty()) return 0;
  return static_cast<size_t>(Table().Query().Where("id = ANY(?::int4[])", ids).Count());
}

// ---- service

std::vector<ArticleCategoriesResponse> ArticleCategoriesService::All(ArticleCategoriesQueryRequest& req,
                                                                     const api::Bearer& bearer) const {
  // The caller's level is written into the request for GetAll to filter by. Both fields are needed
  // there: the id names the group, the number tells whether the caller is below the top.
  if (const std::optional<users::Users> caller = users::UserOf(bearer, log_)) {
    req.user_level_id = caller->user_level_id;
    if (caller->user_levels) req.user_level_number = caller->user_levels->level_number;
  }
  std::vector<ArticleCategoriesResponse> out;
  for (const ArticleCategories& row : repo_.GetAll(req)) out.push_back(Map(row));
  return out;
}

ArticleCategoriesResponse ArticleCategoriesService::Show(uint64_t id, api::Published published) const {
  return MapVisible(repo_.FindOne(id), published);
}

ArticleCategoriesResponse ArticleCategoriesService::ShowByOldId(uint64_t old_id, api::Published published) const {
  return MapVisible(repo_.FindOneBy("old_category_id", std::to_string(old_id)), published);
}

ArticleCategoriesResponse ArticleCategoriesService::ShowBySlug(std::string_view slug, api::Published published) const {
  return MapVisible(repo_.FindOneBy("slug", slug), published);
}

ArticleCategories ArticleCategoriesService::Save(const ArticleCategoriesCreateRequest& request,
                                                 const api::Bearer& bearer) const {
  ArticleCategories row = request.ToEntity();
  // The creator is the caller, whatever the body says.
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  // Checked before Create, so no row is stored without a creator; the owner checks on the routes
  // rely on that column.
  if (!caller)
    throw base::InvalidInput(
        "the creator is unknown: a category is created with a valid bearer token");
  row.created_by_id = caller->id;
  repo_.Create(row);
  return row;
}

void ArticleCategoriesService::Update(uint64_t id, const ArticleCategoriesUpdateRequest& request) const {
  repo_.Update(id, request.ToEntity());
}

void ArticleCategoriesService::SaveThumbnail(const resource::Uploads& files, uint64_t id) const {
  // StoreUploads is given three steps: name the file, tell whether that object name is already
  // used, and record it on the category. Recording overwrites thumbnail_path, so with several
  // files the last one recorded stays.
  resource::StoreUploads(
      files, minio_,
      [&](const http::UploadedFile& file) {
        resource::StoredName name = ThumbnailName(file.filename);
        repo_.FindOne(id);  // the category must exist before anything is stored
        return name;
      },
      [&](const resource::StoredName& name) { return repo_.ThumbnailPathTaken(name.object_name); },
      [&](const http::UploadedFile&, const resource::StoredName& name) { repo_.SetThumbnail(id, name.object_name); });
}

std::optional<storage::StoredObject> ArticleCategoriesService::Viewer(
    uint64_t id, const resource::ViewerAsk& request, api::Published published) const {
  const ArticleCategories category = repo_.FindOne(id);
  // Comes before the thumbnail test, so that for an unpublished category the restriction applies
  // whether or not it has an image.
  published.Check(category.is_publish);
  if (!category.thumbnail_path || category.thumbnail_path->empty()) return std::nullopt;
  return resource::OpenForViewer(minio_, *category.thumbnail_path, request);
}

// ---- routes

void ArticleCategoriesModule::Routes(api::Routes& routes) {
  // Shared by the update, thumbnail upload and delete routes; it takes the record id from the
  // path, so each of them must carry it there.
  const api::OwnerLookup creator = resource::OwnerIn(repository.Table().Db(), "article_categories",
                                                     "created_by_id", resource::PathId());
  api::Group g = routes.MakeGroup("/article-categories");
  g.Get("/", api::ListRoute<ArticleCategoriesQueryRequestContext>(
                 service, "ArticleCategories list successfully retrieved"))
      .Summary("List active categories (below the top level: the caller's level group only)").PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "ArticleCategories successfully retrieved")).PublishedForPublic();
  g.Get("/old/:id", [this](http::Ctx& c) {
     api::Ok(c, "ArticleCategories successfully retrieved",
             records::ToJson(service.ShowByOldId(api::ParseId(c.Param("id")), {api::PublishedOnly(c)})));
   })
      .Reply<ArticleCategoriesResponse>()
      .Summary("Get by the id in the former system").PublishedForPublic();
  g.Get("/slug/:slug", [this](http::Ctx& c) {
     api::Ok(c, "ArticleCategories successfully retrieved",
             records::ToJson(service.ShowBySlug(c.Param("slug"), {api::PublishedOnly(c)})));
   })
      .Reply<ArticleCategoriesResponse>()
      .Summary("Get by slug (exact, case-sensitive)").PublishedForPublic();
  g.Post("/", api::CreateRoute<ArticleCategoriesCreateRequest>(
                  service, "ArticleCategories successfully created"))
      .Summary("Create (its creator is the caller, whatever the body says)")
      .Staff();
  g.Put("/:id", api::UpdateRoute<ArticleCategoriesUpdateRequest>(
                    service, "ArticleCategories successfully updated"))
      .OwnedBy(creator)
      .Staff();
  g.Post("/thumbnail/:id",
         [this](http::Ctx& c) {
           // A malformed id is left to throw, unlike in the viewer below, so no upload is handled
           // for it.
           const uint64_t id = api::ParseId(c.Param("id"));
           service.SaveThumbnail(c.FormBody().Files("files"), id);
           api::Ok(c, "Thumbnail of ArticleCategories successfully created");
         })
      .Files("files")
      .FilesOptional()
      .Summary("Upload the category's thumbnail (field files; the last file is kept)")
      .OwnedBy(creator)
      .Staff();
  resource::OffersVariants(
      g.Get("/thumbnail/viewer/:id",
            [this](http::Ctx& c) {
              // A path id that is not a number finds no category, as id 0 would.
              uint64_t id = 0;
              // The try covers the parse alone; an InvalidInput thrown while fetching the
              // thumbnail still gets out.
              try {
                id = api::ParseId(c.Param("id"));
              } catch (const base::InvalidInput&) {
              }
              if (std::optional<storage::StoredObject> thumbnail =
                      service.Viewer(id, resource::ViewerRequest(c), {api::PublishedOnly(c)}))
                resource::SendStored(c, std::move(*thumbnail));
              else
                c.Status(200);  // no thumbnail: an empty reply
            })
          .Streams("image/*", api::ErrorBody::kEnvelope)
          .Describe("id", "the category's id (text that is no number finds none)")
          .Summary("The thumbnail's bytes (empty when the category has none; for the public, of "
                   "published categories "
                   "only)")
          .PublishedForPublic());
  g.Delete("/:id", api::DeleteRoute(service, "ArticleCategories successfully deleted"))
      .OwnedBy(creator)
      .Staff();
}

}  // namespace article_categories
