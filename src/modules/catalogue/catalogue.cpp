/*
 * Carries out the part of a media record that does not depend on its row type: soft deletes,
 * status changes, uploads, picture lookup and approval acts. Media asks Statements about the table
 * first, then turns to the object store or the approval history. The row is the authority on
 * pictures: an upload takes a name only when no row holds it, and a viewer's file name is resolved
 * through the row before an object is opened. The free functions keep names fit for URLs, LIKE
 * patterns and paths.
 */
#include "modules/catalogue/catalogue.h"

#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <climits>

#include "modules/catalogue/routes.h"
#include "platform/api/response.h"
#include "platform/resource/media.h"
#include "platform/storage/object_name.h"

namespace catalogue {
namespace {

// Gives up drawing a name after this many tries: the numbers are nearly all taken.
constexpr int kNameDraws = 100;

// Encodes "/" as well, so a path must be split before it comes here; "a b.png" becomes
// "a%20b.png".
std::string EncodeElement(std::string_view element) {
  return boost::urls::encode(element, boost::urls::unreserved_chars);
}

bool HasControlCharacter(std::string_view text) {
  // The unsigned type matters: where char is signed, the bytes of UTF-8 letters are negative and
  // would pass for control characters below 0x20.
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// Calls `each` with every "/"-separated element of `path`.
template <class F>
bool AllElements(std::string_view path, F each) {
  // Empty elements are reported too: "a//b" gives "a", "" and "b", and an empty path gives one "".
  // IsObjectOf relies on this to refuse doubled and trailing slashes.
  while (true) {
    const size_t slash = path.find('/');
    if (!each(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void Refuse(http::Ctx& c, std::string_view message) {
  api::Response r;
  r.code = 200;
  r.messages.emplace_back(message);
  api::Resp(c, std::move(r));
}

std::optional<std::string> PictureUrl(const std::string& domain, std::string_view route,
                                      const std::optional<std::string>& object_name, bool whole_name) {
  if (!object_name || object_name->empty()) return std::nullopt;
  std::string_view name = *object_name;
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  if (!whole_name) name.remove_prefix(name.rfind('/') + 1);
  std::string url = domain + std::string(route);
  bool first = true;
  AllElements(name, [&](std::string_view element) {
    url += (first ? "" : "/") + EncodeElement(element);
    first = false;
    return true;
  });
  return url;
}

bool IsFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && !HasControlCharacter(name);
}

bool IsObjectOf(std::string_view object_name, std::string_view prefix) {
  // The slash test keeps a longer prefix out: "banners2/a.png" starts with "banners" but goes on
  // with "2". A name equal to the prefix yields an empty substr here and is refused as well.
  if (!object_name.starts_with(prefix) || object_name.substr(prefix.size(), 1) != "/") return false;
  return AllElements(object_name.substr(prefix.size() + 1), IsFileName);
}

std::string LikeEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // The escape character is itself escaped, so "50%_a" becomes "50\%\_a". The statement must
    // name the same character in its ESCAPE clause.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

bool IsMultipart(http::Ctx& c) {
  // Compares only the start, as the header goes on with the boundary parameter.
  if (!c.ContentType().starts_with("multipart/form-data")) return false;
  try {
    // Parsing is tried here so that a broken form becomes a false result, which ReadFormRequest
    // answers with a refusal, instead of an exception.
    c.FormBody();
  } catch (const http::HttpError&) {
    return false;
  }
  return true;
}

std::optional<int32_t> ParseParentId(std::string_view text) {
  try {
    const uint64_t id = api::ParseId(text);
    // 2147483647 passes and 2147483648 gives none, so the cast cannot change the value. ReadForm
    // reports none as an unreadable key.
    if (id <= INT32_MAX) return static_cast<int32_t>(id);
  } catch (const base::InvalidInput&) {
  }
  return std::nullopt;
}

std::string CompactJson(const boost::json::value& value) { return boost::json::serialize(value); }

// ---- statements

void Statements::Delete(uint64_t id) const {
  // The row and its stored picture remain. An id without a row changes nothing and raises no error
  // here.
  ex_.Exec("UPDATE " + db::Quote(table_) + " SET is_active = false, updated_at = now() WHERE id = $1",
           db::MakeParams(id));
}

void Statements::SetStatus(uint64_t id, int32_t status_id) const {
  // Inactive rows are updated too, as the statement does not test is_active.
  ex_.Exec("UPDATE " + db::Quote(table_) + " SET status_id = $1, updated_at = now() WHERE id = $2",
           db::MakeParams(status_id, id));
}

std::optional<std::string> Statements::FindPicture(std::string_view file_name) const {
  const std::string column = db::Quote(member_.picture_column);
  // For "a.png" the patterns are "banners/%" and "%/a.png"; the slash in the second keeps "ba.png"
  // from matching. A path such as "banners/../a.png" still fits both, which is why Viewer checks
  // the result with IsObjectOf.
  const db::Result r = ex_.Exec(
      "SELECT " + column + " FROM " + db::Quote(table_) + " WHERE " + column + " LIKE $1 ESCAPE '\\' AND " +
          column + " LIKE $2 ESCAPE '\\' AND is_active = true ORDER BY id LIMIT 1",
      db::MakeParams(LikeEscape(member_.prefix) + "/%", "%/" + LikeEscape(file_name)));
  if (r.Rows() == 0) return std::nullopt;
  return std::string(r.Get(0, 0));
}

bool Statements::Taken(std::string_view column, std::string_view object_name) const {
  // Rows that are soft deleted count as well, so their pictures are not overwritten. The name is
  // sought anywhere in the column, which also finds it inside a longer text such as a JSON list; a
  // chance match costs only another draw.
  const db::Result r = ex_.Exec(
      "SELECT 1 FROM " + db::Quote(table_) + " WHERE " + db::Quote(column) + " LIKE $1 ESCAPE '\\' LIMIT 1",
      db::MakeParams("%" + LikeEscape(object_name) + "%"));
  return r.Rows() > 0;
}

// ---- media

Media::Media(resource::Context& ctx, std::string table, const Member& member)
    : member_(member),
      statements_(ctx.db, std::move(table), member),
      minio_(ctx.minio),
      history_(member.approvable ? &ctx.Get<approval_histories::ApprovalHistoriesModule>().service : nullptr),
      domain_(ctx.cfg.app.domain),
      log_(ctx.log) {}

std::optional<std::string> Media::Upload(const http::UploadedFile& file, std::string_view column,
                                         const std::function<std::string()>& name_for) const {
  try {
    if (HasControlCharacter(file.filename))
      throw base::InvalidInput("the file name holds a control character");
    // Connecting comes before the first draw, so a failure here ends the upload without a query.
    const storage::MinioClient client = minio_.ConnectMinio();
    std::string name = name_for();
    // The name drawn above counts as draw 1, so 100 names are tested before the Conflict, which
    // the catch below turns into none.
    for (int draw = 1; statements_.Taken(column, name); ++draw) {
      if (draw == kNameDraws) throw base::Conflict("no free file name left for " + name);
      name = name_for();
    }
    log_.Info().Str("object_name", name).Msg("Uploading file");
    const http::UploadedFile stored = resource::ForStore(minio_, file);
    client.PutFile(minio_.Bucket(), name, stored.Range());
    log_.Info().Str("object_name", name).Msg("Successfully uploaded");
    // Reached only after PutFile returns, so a row never receives the name of an upload that
    // failed.
    return name;
  } catch (const std::exception& e) {
    // Database errors and a refused file name end here too, not just store failures. On a form
    // update, none means that the record keeps its present picture.
    log_.Error().Str("module", member_.module_type).Err(e.what()).Msg("Error uploading file");
    return std::nullopt;
  }
}

std::optional<std::string> Media::UploadFileToMinio(const http::Form& form) const {
  const std::vector<const http::UploadedFile*> files = form.Files("file");
  if (files.empty()) return std::nullopt;
  const http::UploadedFile& file = *files.front();
  // Passed as a callback because Upload asks for a fresh name whenever the last one is taken.
  return Upload(file, member_.picture_column,
                [&] { return storage::MakeUploadName(member_.prefix, file.filename).object_name; });
}

storage::StoredObject Media::Viewer(std::string_view file_name, const resource::ViewerAsk& request) const {
  // An unfit name skips the query and ends in the same 404 as an unknown one.
  const std::optional<std::string> picture =
      IsFileName(file_name) ? statements_.FindPicture(file_name) : std::nullopt;
  if (!picture) throw api::FileError(member_.file_not_found, 404);
  // A name written by hand (a JSON update) may point anywhere; only the member's own objects are served.
  if (!IsObjectOf(*picture, member_.prefix)) throw api::FileError(member_.path_not_found, 404);
  // Status 500 rather than 404, because an active row names this object and so it should exist.
  return Open(*picture, request, 500, "Failed to retrieve file");
}

storage::StoredObject Media::Open(const std::string& object_name, const resource::ViewerAsk& request,
                                  int missing_status, std::string_view missing) const {
  log_.Info().Str("object_name", object_name).Msg("Getting file");
  try {
    // Only storage::Error takes the caller's status and text; other exceptions pass through
    // unchanged.
    return resource::OpenForViewer(minio_, object_name, request);
  } catch (const storage::Error& e) {
    log_.Error().Err(e.what()).Msg("Error getting file");
    throw api::FileError(missing, missing_status);
  }
}

int32_t Media::Admin(const api::Bearer& bearer, std::string_view no_user,
                     std::string_view not_admin) const {
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  if (!caller) throw base::InvalidInput(std::string(no_user));
  // Role id 1 is the administrator. Both refusals are InvalidInput, told apart only by their text.
  if (caller->user_role_id != 1) throw base::InvalidInput(std::string(not_admin));
  return caller->id;
}

void Media::Record(uint64_t id, std::optional<int32_t> status_id, std::string_view action, int32_t by,
                   std::optional<std::string> message) const {
  if (id > INT32_MAX) throw base::NotFound();  // no record has it; never store a truncated id
  // history_ is null unless the member is approvable, so only approvable members may reach this
  // call.
  history_->CreateHistory(member_.module_type, static_cast<int32_t>(id), status_id, action, by,
                          std::move(message));
}

void Media::Approve(uint64_t id, const api::Bearer& bearer) const {
  // Runs before the update, since its exception is what stops other callers from changing the
  // status.
  const int32_t by =
      Admin(bearer, "unauthorized: user not found", "unauthorized: only admin can approve");
  statements_.SetStatus(id, kApproved);
  try {
    // A failure is only logged because the status is already written; the caller still gets the
    // approved record.
    Record(id, kApproved, "approve", by, std::nullopt);
  } catch (const std::exception& e) {
    log_.Error().Err(e.what()).Msg("Failed to save approval history");
  }
}

void Media::Reject(uint64_t id, const api::Bearer& bearer, std::optional<std::string> message) const {
  const int32_t by =
      Admin(bearer, "unauthorized: user not found", "unauthorized: only admin can reject");
  statements_.SetStatus(id, kRejected);
  try {
    Record(id, kRejected, "reject", by, std::move(message));
  } catch (const std::exception& e) {
    log_.Error().Err(e.what()).Msg("Failed to save rejection history");
  }
}

void Media::Comment(uint64_t id, const api::Bearer& bearer, std::string message) const {
  const int32_t by = Admin(bearer, "unauthorized", "only admin can comment");
  // No status goes with a comment, and nothing is caught: the history row is the whole effect, so
  // an id such as 3000000000 ends in NotFound here, where Approve would only log it.
  Record(id, std::nullopt, "comment", by, std::move(message));
}

}  // namespace catalogue
