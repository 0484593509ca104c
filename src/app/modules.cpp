/*
 * Gathers the application's resource modules into one list of registrations, built anew and
 * returned by value at each call. Each entry is made by resource::Register from a module type
 * alone, so no module object is passed in or named here. Adding a module takes two edits, its
 * header among the includes and its Register line in the list; a header without the line compiles
 * but adds nothing to the result.
 */
#include "app/modules.h"

#include "modules/activity_logs/activity_logs.h"
#include "modules/approval_histories/approval_histories.h"
#include "modules/articles/approvals.h"
#include "modules/article_categories/article_categories.h"
#include "modules/article_category_details/article_category_details.h"
#include "modules/article_comments/article_comments.h"
#include "modules/article_files/article_files.h"
#include "modules/articles/articles.h"
#include "modules/banners/banners.h"
#include "modules/cities/cities.h"
#include "modules/client_approval_settings/client_approval_settings.h"
#include "modules/clients/clients.h"
#include "modules/custom_static_pages/custom_static_pages.h"
#include "modules/districts/districts.h"
#include "modules/feedbacks/feedbacks.h"
#include "modules/galleries/galleries.h"
#include "modules/gallery_files/gallery_files.h"
#include "modules/product_specifications/product_specifications.h"
#include "modules/products/products.h"
#include "modules/promotions/promotions.h"
#include "modules/provinces/provinces.h"
#include "modules/sales_agents/sales_agents.h"
#include "modules/user_levels/user_levels.h"
#include "modules/user_role_accesses/user_role_accesses.h"
#include "modules/user_roles/user_roles.h"
#include "modules/users/users.h"

namespace app {

std::vector<resource::Registration> ModuleList() {
  using resource::Register;
  // The position of a line does not follow what a module depends on: ActivityLogsModule stands
  // first although its constructor asks the context for ArticlesModule, listed several lines
  // later, so ctx.Get has to supply a module from further down. Nor is the sequence strictly
  // alphabetical (article_files before article_approvals, users before user_roles), so move a line
  // only when the order of the route groups may change.
  return {
      Register<activity_logs::ActivityLogsModule>(),
      Register<approval_histories::ApprovalHistoriesModule>(),
      Register<article_categories::ArticleCategoriesModule>(),
      Register<article_category_details::ArticleCategoryDetailsModule>(),
      Register<article_files::ArticleFilesModule>(),
      Register<article_approvals::ArticleApprovalsModule>(),
      Register<articles::ArticlesModule>(),
      Register<article_comments::ArticleCommentsModule>(),
      Register<banners::BannersModule>(),
      Register<cities::CitiesModule>(),
      Register<client_approval_settings::ClientApprovalSettingsModule>(),
      Register<clients::ClientsModule>(),
      Register<custom_static_pages::CustomStaticPagesModule>(),
      Register<districts::DistrictsModule>(),
      Register<feedbacks::FeedbacksModule>(),
      Register<galleries::GalleriesModule>(),
      Register<gallery_files::GalleryFilesModule>(),
      Register<product_specifications::ProductSpecificationsModule>(),
      Register<products::ProductsModule>(),
      Register<promotions::PromotionsModule>(),
      Register<provinces::ProvincesModule>(),
      Register<sales_agents::SalesAgentsModule>(),
      Register<user_levels::UserLevelsModule>(),
      Register<user_role_accesses::UserRoleAccessesModule>(),
      Register<users::UsersModule>(),
      Register<user_roles::UserRolesModule>(),
  };
}

}  // namespace app
