// The catalogue's media records (banners, galleries, promotions, sales agents, gallery files,
// product specifications, products) are one behaviour, written here once: lists of active rows
// newest first, reads of active rows, soft deletes, a picture uploaded with the record and served
// back by a viewer that finds the record by its stored name, and, for the approvable members,
// approve, reject and comment by an administrator with a row in the approval history. A member
// states its records (its row holds its Member, records.h); its route table is made of the
// routes in routes.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/approval_histories/approval_histories.h"
#include "modules/catalogue/records.h"
#include "modules/users/users.h"
#include "platform/resource/media.h"
#include "platform/resource/module.h"

namespace catalogue {

// Approval status ids.
inline constexpr int32_t kApproved = 2;
inline constexpr int32_t kRejected = 3;


// A name a viewer may look up: one path element, neither "." nor "..", without control characters.
bool IsFileName(std::string_view name);
// An object name under <prefix>/ whose elements are all file names.
bool IsObjectOf(std::string_view object_name, std::string_view prefix);
// `text` for a LIKE pattern with ESCAPE '\': "%", "_" and "\" match only themselves.
std::string LikeEscape(std::string_view text);

// ---- storage

// The statements on a member's table that need no row type.
class Statements {
 public:
  Statements(db::Executor& ex, std::string table, const Member& member)
      : ex_(ex), table_(std::move(table)), member_(member) {}

  void Delete(uint64_t id) const;
  void SetStatus(uint64_t id, int32_t status_id) const;
  // The picture of the first active record (by id) whose object name is <prefix>/.../<file_name>.
  std::optional<std::string> FindPicture(std::string_view file_name) const;
  // Whether any record names `object_name` in `column`.
  bool Taken(std::string_view column, std::string_view object_name) const;

 private:
  db::Executor& ex_;
  std::string table_;
  Member member_;
};

template <class Row>
class Repository {
 public:
  explicit Repository(db::Executor& ex) : table_(ex) {}

  // Active rows matching the filters, newest first; the paging's sort keys are not used.
  template <class Filters>
  std::vector<Row> GetAll(Filters& filters) const {
    db::Query<Row> q = table_.Query();
    q.Where("is_active = ?", true);
    filters.Where(q);
    api::Pagination& p = filters.pagination;
    auto [count, rows] = q.OrderRaw("created_at DESC, id DESC").Offset(p.offset).Limit(p.limit).CountAndFind();
    p.ApplyCount(count);
    return std::move(rows);
  }
  Row FindOne(uint64_t id) const {
    return table_.Query().Where("id = ? AND is_active = ?", id, true).First();
  }
  Row FindAny(uint64_t id) const { return table_.FindOne(id); }
  void Create(Row& row) const { table_.Insert(row); }
  // Writes the changes and updated_at.
  void Update(uint64_t id, std::vector<db::Assignment> changes) const {
    table_.Update(id, std::move(changes), /*touch_updated_at=*/true);
  }

 private:
  db::Table<Row> table_;
};

// ---- what needs no row type: uploads, viewers, approval acts

class Media {
 public:
  Media(resource::Context& ctx, std::string table, const Member& member);

  const std::string& Domain() const { return domain_; }
  const Statements& Rows() const { return statements_; }

  // Stores `file` under the name `name_for` gives, drawn again while a record names it in
  // `column`, so one record's picture never replaces another's. None when the store cannot be
  // reached or refuses (logged): the record is then saved without this picture.
  std::optional<std::string> Upload(const http::UploadedFile& file, std::string_view column,
                                    const std::function<std::string()>& name_for) const;
  // The form's first file under "file", named by the upload rule under the member's prefix.
  std::optional<std::string> UploadFileToMinio(const http::Form& form) const;

  // The picture of the first active record whose object name ends with /file_name; refusals
  // throw api::FileError (404 with the member's texts).
  storage::StoredObject Viewer(std::string_view file_name, const resource::ViewerAsk& request) const;
  // Opens `object_name`: a store that cannot be reached throws api::FileError (500, its text),
  // an object that cannot be opened api::FileError(`missing`, `missing_status`).
  storage::StoredObject Open(const std::string& object_name, const resource::ViewerAsk& request,
                             int missing_status, std::string_view missing) const;

  // Approval acts of an administrator, each recorded in the approval history: approve and reject
  // set the status first and only log a history row that cannot be written; a comment changes
  // nothing and fails with its history row.
  void Approve(uint64_t id, const api::Bearer& bearer) const;
  void Reject(uint64_t id, const api::Bearer& bearer, std::optional<std::string> message) const;
  void Comment(uint64_t id, const api::Bearer& bearer, std::string message) const;

 private:
  // The caller's user id when an administrator; otherwise throws `no_user` or `not_admin`.
  int32_t Admin(const api::Bearer& bearer, std::string_view no_user, std::string_view not_admin) const;
  void Record(uint64_t id, std::optional<int32_t> status_id, std::string_view action, int32_t by,
              std::optional<std::string> message) const;

  Member member_;
  Statements statements_;
  const storage::MinioStorage& minio_;
  const approval_histories::ApprovalHistoriesService* history_;  // approvable members only
  std::string domain_;
  logging::Logger log_;
};

// ---- the service of a member

// A member whose service differs derives from this and declares what differs.
template <class RowT, class Response>
class Service {
 public:
  using Row = RowT;
  explicit Service(resource::Context& ctx)
      : repo_(ctx.db), media_(ctx, std::string(Row::kTable), Row::kMember) {}

  template <class Query>
  std::vector<Response> All(Query& query) const {
    std::vector<Response> out;
    for (const Row& row : repo_.GetAll(query)) out.push_back(Map(row));
    return out;
  }
  Response Show(uint64_t id) const { return Map(repo_.FindOne(id)); }
  // A JSON create.
  template <class Request>
  Response Save(const Request& request) const {
    Row row = request.ToEntity();
    return Create(row);
  }
  // A form create: the picture is stored first.
  template <class Request>
  Response Save(const http::Form& form, const Request& request) const {
    Row row = request.ToEntity();
    SetPicture(row, media_.UploadFileToMinio(form));
    return Create(row);
  }
  // A JSON update.
  template <class Request>
  Response Update(uint64_t id, const Request& request) const {
    return Write(id, Changes(request));
  }
  // A form update: a stored picture replaces the record's. `changes` are the member's own.
  template <class Request>
  Response Update(const http::Form& form, uint64_t id, const Request& request,
                  std::vector<db::Assignment> changes = {}) const {
    for (db::Assignment& change : Changes(request)) changes.push_back(std::move(change));
    if (std::optional<std::string> picture = media_.UploadFileToMinio(form))
      changes.push_back({std::string(Row::kMember.picture_column), db::ToParam(*picture)});
    return Write(id, std::move(changes));
  }
  void Delete(uint64_t id) const { media_.Rows().Delete(id); }
  storage::StoredObject Viewer(std::string_view file_name, const resource::ViewerAsk& request) const {
    return media_.Viewer(file_name, request);
  }

  // Each act answers with the record read back, so an inactive or missing one ends in "record
  // not found" after the act is stored.
  Response Approve(uint64_t id, const api::Bearer& bearer) const {
    media_.Approve(id, bearer);
    return Show(id);
  }
  Response Reject(uint64_t id, const api::Bearer& bearer, std::optional<std::string> message) const {
    media_.Reject(id, bearer, std::move(message));
    return Show(id);
  }
  Response Comment(uint64_t id, const api::Bearer& bearer, std::string message) const {
    media_.Comment(id, bearer, std::move(message));
    return Show(id);
  }

 protected:
  Response Map(const Row& row) const { return catalogue::Map<Response>(row, media_.Domain()); }
  Response Create(Row& row) const {
    repo_.Create(row);
    return Map(row);
  }
  Response Write(uint64_t id, std::vector<db::Assignment> changes) const {
    repo_.Update(id, std::move(changes));
    return Show(id);
  }

  Repository<Row> repo_;
  Media media_;
};

// The module of a member: its service and its table.
template <class ServiceT>
class Module : public resource::Module {
 public:
  explicit Module(resource::Context& ctx) : service(ctx) {}
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<typename ServiceT::Row>()}; }

  ServiceT service;
};

}  // namespace catalogue
