// Article comments: table row, requests and the reply with the commenter's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/resource/filters.h"

namespace article_comments {

// Holds the row of a comment and the shapes that lead into and out of it. kFields describes the
// columns, their filters and which one the public list is sorted by, while the requests and the
// reply list their keys by hand. A create request becomes a row through ToEntity; the mapper joins
// a stored row with a name looked up elsewhere to form the reply. The create and update requests
// both read an isPublic that goes no further, so visibility comes from the review alone.
struct ArticleComments {
  static constexpr std::string_view kTable = "article_comments";
  int32_t id = 0;
  std::string message;
  int32_t article_id = 0;
  std::optional<int32_t> comment_from;  // the author's user id
  std::optional<int32_t> parent_id;     // the comment answered
  bool is_public = false;
  int32_t status_id = 0;  // 0 until reviewed, then the review's status
  std::optional<records::Timestamp> approved_at;
  bool is_active = false;  // no default: true on create, false after delete
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // The requests and the reply are written out below: the requests read articleId as unsigned
  // and accept an isPublic they do not store, and the reply carries the author's name.
  static constexpr auto kFields = records::Declare(
      //             column          member                          key            type                       rules  appears in
      records::Field("id",           &ArticleComments::id,           "id",          db::Serial,                "",    records::kReply),
      records::Field("message",      &ArticleComments::message,      "message",     db::Varchar,               "",    records::kReply)
          .FilteredBy(records::Match::kContains),
      records::Field("article_id",   &ArticleComments::article_id,   "articleId",   db::Int4,                  "",    records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("comment_from", &ArticleComments::comment_from, "commentFrom", db::Int4,                  "",    records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("parent_id",    &ArticleComments::parent_id,    "parentId",    db::Int4,                  "",    records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("is_public",    &ArticleComments::is_public,    "isPublic",    db::Bool.Default("false"), "",    records::kReply)
          .FilteredBy(records::Match::kEquals)
          .Publishes(),
      records::Field("status_id",    &ArticleComments::status_id,    "statusId",    db::Int4.Default("0"),     "",    records::kReply),
      records::Field("approved_at",  &ArticleComments::approved_at,  "approvedAt",  db::TimestampNoTz,         "",    0),
      records::Field("is_active",    &ArticleComments::is_active,    "isActive",    db::Bool,                  "",    records::kReply),
      records::Field("created_at",   &ArticleComments::created_at,   "createdAt",   db::CreatedAt,             "",    records::kReply)
          .SortedForPublic(),
      records::Field("updated_at",   &ArticleComments::updated_at,   "updatedAt",   db::UpdatedAt,             "",    records::kReply));
  // Walks the row through kFields, so a new column is declared there and needs no second list
  // here.
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct ArticleCommentsCreateRequest {
  std::string message;
  uint32_t article_id = 0;
  // Empty for a comment that answers no other; ToEntity passes it on as it is, so the row then has
  // no parent.
  std::optional<int32_t> parent_id;
  std::optional<bool> is_public;  // accepted, not stored: a review makes a comment public

  template <class V>
  void Fields(V& v) {
    v("message", message, "required");
    v("articleId", article_id, "required");
    v("parentId", parent_id);
    v("isPublic", is_public);
  }
  // Builds a hidden, unreviewed, active row. The request does not say who is writing, so
  // comment_from is left empty here and has to be set on the returned row before it is stored; id,
  // approved_at and both times also keep their defaults.
  ArticleComments ToEntity() const {
    return {.message = message,
            .article_id = static_cast<int32_t>(article_id),
            .parent_id = parent_id,
            .is_public = false,
            .status_id = 0,
            .is_active = true};
  }
};

// An edit sends the text and the article again in full, since both are required. Only the parent
// may be left out, and then the stored one stays.
struct ArticleCommentsUpdateRequest {
  int32_t id = 0;  // required, but the path's id selects the row
  std::string message;
  uint32_t article_id = 0;
  std::optional<int32_t> parent_id;
  std::optional<bool> is_public;  // accepted, not applied

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("message", message, "required");
    v("articleId", article_id, "required");
    v("parentId", parent_id);
    v("isPublic", is_public);
  }
};

// Carries no public flag: Review is given just the id and the status, and visibility follows from
// that status.
struct ArticleCommentsApprovalRequest {
  uint32_t id = 0;
  int32_t status_id = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("statusId", status_id, "required");
  }
};

using ArticleCommentsQueryRequestContext = resource::Filters<ArticleComments>;
using ArticleCommentsQueryRequest = resource::FilterQuery<ArticleComments>;

// Differs from the row in two ways: approved_at is not passed on, and the author's id is paired
// with a name. The id can be set while the name is empty, when that user is gone.
struct ArticleCommentsResponse {
  int32_t id = 0;
  std::string message;
  int32_t article_id = 0;
  std::optional<int32_t> comment_from_id;
  std::string comment_from_name;  // empty when there is no author or the user is gone
  std::optional<int32_t> parent_id;
  int32_t status_id = 0;
  bool is_public = false;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("message", message);
    v("articleId", article_id);
    // The author's id goes out as commentFromId, not under the commentFrom key that kFields gives
    // the same column.
    v("commentFromId", comment_from_id);
    v("commentFromName", comment_from_name);
    v("parentId", parent_id);
    v("statusId", status_id);
    v("isPublic", is_public);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

// The row stores only the author's id, so the name comes in as an argument; a list can then read
// the names of all its rows at once and hand each one over. It is taken by value and moved into
// the reply.
inline ArticleCommentsResponse ArticleCommentsResponseMapper(const ArticleComments& row,
                                                             std::string comment_from_name) {
  // C++ requires designated initializers in the order of the members, so a new member goes to the
  // same place in both lists.
  return {.id = row.id,
          .message = row.message,
          .article_id = row.article_id,
          .comment_from_id = row.comment_from,
          .comment_from_name = std::move(comment_from_name),
          .parent_id = row.parent_id,
          .status_id = row.status_id,
          .is_public = row.is_public,
          .is_active = row.is_active,
          .created_at = row.created_at,
          .updated_at = row.updated_at};
}

}  // namespace article_comments
