// What the public sees of an article's comments, files, links and thumbnail: only those of
// articles that are published and active. Kept apart from articles.h, so the modules the
// articles module itself reads can include it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/database.h"
#include "platform/db/values.h"

namespace articles {

// A condition that holds when the article whose id is in `article_id_column` (qualified by its
// table) is published and active.
inline std::string ShownArticle(std::string_view article_id_column) {
  return "EXISTS (SELECT 1 FROM \"articles\" \"shown\" WHERE \"shown\".\"id\" = " +
         std::string(article_id_column) +
         " AND \"shown\".\"is_publish\" = true AND \"shown\".\"is_active\" = true)";
}

// Whether the article `id` is published and active.
inline bool ArticleShown(db::Executor& ex, int64_t id) {
  return ex.Exec(
               "SELECT 1 FROM \"articles\" WHERE \"id\" = $1 AND \"is_publish\" = true AND "
               "\"is_active\" = true",
               db::MakeParams(id))
             .Rows() > 0;
}

}  // namespace articles
