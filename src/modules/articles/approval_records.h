// Article approvals: one row per decision on an article (the first written by its creation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/resource/filters.h"

namespace article_approvals {

// Maps one row of article_approvals and, from the same field list, derives the create and update
// bodies, the reply and the list filters. Each entry ties a column to its member and JSON key, and
// its flags decide where the key appears: approvalBy and approvalAtLevel are reply-only, so a
// client cannot set them. Message is filtered by containment, the other filtered fields by
// equality. A column added here also needs its member, as Columns walks this list to read and
// write the row.
struct ArticleApprovals {
  static constexpr std::string_view kTable = "article_approvals";
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t approval_by = 0;
  int32_t status_id = 0;
  std::string message;
  std::optional<int32_t> approval_at_level;
  records::Timestamp created_at{};

  // The approver and the level come from the caller, never from the request.
  static constexpr auto kFields = records::Declare(
      //             column               member                                key               type           rules       appears in
      records::Field("id",                &ArticleApprovals::id,                "id",             db::Serial,    "required", records::kUpdate | records::kReply),
      records::Field("article_id",        &ArticleApprovals::article_id,        "articleId",      db::Int4,      "required", records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("approval_by",       &ArticleApprovals::approval_by,       "approvalBy",     db::Int4,      "",         records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("status_id",         &ArticleApprovals::status_id,         "statusId",       db::Int4,      "required", records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("message",           &ArticleApprovals::message,           "message",        db::Varchar,   "required", records::kEverywhere)
          .FilteredBy(records::Match::kContains),
      records::Field("approval_at_level", &ArticleApprovals::approval_at_level, "approvalAtLevel", db::Int4,     "",         records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("created_at",        &ArticleApprovals::created_at,        "createdAt",      db::CreatedAt, "",         records::kReply));
  template <class V>
  void Columns(V& v) {
    // Visits the columns through kFields, so there is no second list to keep in step.
    records::EachColumn(*this, v);
  }
};

// The id carries no create flag, so it is not taken from a create body; the parsed values sit in
// `row`, where Save reads them.
struct ArticleApprovalsCreateRequest : records::Input<ArticleApprovals, records::kCreate> {};
struct ArticleApprovalsUpdateRequest : records::Input<ArticleApprovals, records::kUpdate> {};
// Shows the fields flagged kReply, including the approver and level that Save filled in.
struct ArticleApprovalsResponse : records::Reply<ArticleApprovals> {};

using ArticleApprovalsQueryRequestContext = resource::Filters<ArticleApprovals>;
using ArticleApprovalsQueryRequest = resource::FilterQuery<ArticleApprovals>;

}  // namespace article_approvals
