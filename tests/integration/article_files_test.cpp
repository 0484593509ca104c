// Article files end to end: uploads stored object first, the list, edits, soft delete, the
// viewer, and the asynchronous save with its staging files and progress, against PostgreSQL and
// the object store (or, where a store must fail or hold a request, a stand-in store).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "modules/article_files/article_files.h"
#include "platform/api/response.h"
#include "platform/base/executor.h"
#include "platform/base/fiber.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/base/staging.h"
#include "support/raw_connection.h"
#include "support/slow_relay.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using article_files::ArticleFilesModule;
using article_files::ArticleFilesRepository;
using article_files::ArticleFilesService;
using support::FormPart;
using support::FormRequest;
using support::HttpReply;

// Strings come back unquoted and other values as JSON text, so plain messages and validation
// objects compare the same way.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }

// Builds the folder expected in file_path. tm_year counts from 1900 and tm_mon from 0, and the
// month has no leading zero, so March 2025 gives articles/upload/2025/3/.
std::string ThisMonthFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return "articles/upload/" + std::to_string(local.tm_year + 1900) + "/" +
         std::to_string(local.tm_mon + 1) + "/";
}

// The staging files this process holds open, as paths that reopen them: they have no name of
// their own.
std::vector<fs::path> StagedFiles() {
  // The trailing slash keeps a sibling directory whose name merely starts the same from matching.
  const std::string directory = base::StagingDirectory() + "/";
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between being listed and being read, and other threads of the server
    // do close some. The error code turns that into a skipped entry instead of an exception.
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(directory)) out.push_back(entry.path());
  }
  return out;
}

// Opening a /proc/self/fd path makes a new open file with its own position, so reading here starts
// at byte 0 and does not move the position of the service that holds the file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Random numbers for generated names, in the order given; then 500000 onwards.
storage::NameSource Numbers(std::vector<uint32_t> numbers) {
  // The state is held by shared pointer so that copies of the returned source draw from one
  // sequence. It also lets the lambda be copied, which a captured mutex would prevent.
  auto state = std::make_shared<std::pair<std::mutex, std::deque<uint32_t>>>();
  state->second.assign(numbers.begin(), numbers.end());
  auto next = std::make_shared<uint32_t>(500000);
  return {.today = storage::DefaultNameSource().today, .random = [state, next] {
            // Guards the queue and the fallback counter together, so two threads drawing at once
            // cannot get the same entry.
            std::lock_guard lock(state->first);
            if (state->second.empty()) return (*next)++;
            const uint32_t n = state->second.front();
            state->second.pop_front();
            return n;
          }};
}

// The app and its database are shared by the suite, and tests that need a special store or chosen
// numbers build their own service over the same database. Rows they write are therefore visible
// through app_ as well.
class ArticleFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }
  // Empties the table and restarts ids at 1, which the literal ids in the tests rely on. Stored
  // objects are not removed, so an object may outlive its row from an earlier test.
  void SetUp() override { support::Sql(*cfg_, "TRUNCATE article_files RESTART IDENTITY"); }

  static HttpReply Upload(const std::string& path, const std::vector<FormPart>& parts) {
    return support::MultipartRequest(app_->Port(), "POST", path, parts);
  }
  // Runs on the app's own database connection handling, while support::Sql takes the
  // configuration. Both reach the same tables.
  static db::Result Query(const std::string& sql) { return app_->App().Database().Exec(sql); }
  static int64_t Count(const std::string& where = "true") {
    const db::Result r = Query("SELECT count(*) FROM article_files WHERE " + where);
    return std::strtoll(r.Get(0, 0), nullptr, 10);
  }
  // Gives "(null)" for a null value and also when the query returns no row or several, so callers
  // aggregate or select a single row.
  static std::string Column(const std::string& sql) {
    const db::Result r = Query(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  static ArticleFilesModule& Module() { return app_->App().Modules().Get<ArticleFilesModule>(); }

  static config::Config* cfg_;
  static support::TestApp* app_;
};
config::Config* ArticleFilesTest::cfg_ = nullptr;
support::TestApp* ArticleFilesTest::app_ = nullptr;

TEST_F(ArticleFilesTest, UploadStoresEveryFileOfEveryFieldObjectFirst) {
  auto up =
      Upload("/article-files/7", {{"files", "My File.png", "png-1", "image/png"},
                                  {"files", "C:\\a b\\Report.PDF", "pdf-2", "application/pdf"},
                                  {"attachments", "notes", "plain-3", "text/plain"},
                                  {"attachments", "empty.txt", "", "text/plain"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Message(up), "ArticleFiles successfully upload");
  EXPECT_FALSE(up.Json().as_object().contains("data"));

  struct Expected {
    std::string name_pattern, alt, size, bytes, type;
  };
  // Each line shows one naming rule. Spaces leave the name but stay in the alt text, a Windows
  // path is cut to its last part, the extension keeps its case, and a name without an extension is
  // served as application/octet-stream although the part said text/plain.
  const Expected expected[] = {
      {R"(MyFile_(0|[1-9]\d{0,5})\.png)", "My File", "5", "png-1", "image/png"},
      {R"(Report_(0|[1-9]\d{0,5})\.PDF)", "Report", "5", "pdf-2", "application/pdf"},
      {R"(notes_(0|[1-9]\d{0,5}))", "notes", "7", "plain-3", "application/octet-stream"},
      {R"(empty_(0|[1-9]\d{0,5})\.txt)", "empty", "0", "", "text/plain"},
  };
  // Ids follow the order of the parts in the request, across both field names, so row i can be
  // compared with expected[i].
  const db::Result rows = Query(
      "SELECT file_name, file_path, file_alt, size, article_id, status_id, upload_id IS NULL, "
      "is_active, "
      "is_publish, download_count, created_by_id FROM article_files ORDER BY id");
  ASSERT_EQ(rows.Rows(), 4);
  for (int i = 0; i < 4; ++i) {
    const Expected& e = expected[i];
    const std::string name = rows.Get(i, 0);
    // The number is 0 or up to six digits without a leading zero, so 0 to 999999. regex_match must
    // cover the whole name, so nothing may precede or follow the pattern.
    EXPECT_TRUE(std::regex_match(name, std::regex(e.name_pattern))) << name;
    EXPECT_EQ(rows.Get(i, 1), ThisMonthFolder() + name);
    EXPECT_EQ(rows.Get(i, 2), e.alt);
    EXPECT_EQ(rows.Get(i, 3), e.size);
    EXPECT_STREQ(rows.Get(i, 4), "7");
    EXPECT_STREQ(rows.Get(i, 5), "0");
    EXPECT_STREQ(rows.Get(i, 6), "t");
    EXPECT_STREQ(rows.Get(i, 7), "t");
    EXPECT_STREQ(rows.Get(i, 8), "f");
    EXPECT_STREQ(rows.Get(i, 9), "0");
    // created_by_id is 0 because the upload was sent without a token.
    EXPECT_STREQ(rows.Get(i, 10), "0");
    // Each row's object is there and is served by its name.
    auto served = app_->Get("/article-files/viewer/" + name);
    // The row alone does not prove that the object was stored. Fetching it through the viewer
    // checks the name lookup, the stored bytes and the type in one go.
    EXPECT_EQ(served.status, 200) << name;
    EXPECT_EQ(served.body, e.bytes) << name;
    EXPECT_EQ(served.Header("Content-Type"), e.type) << name;
    EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  }

  // No file: nothing stored, still a success.
  auto none = support::MultipartRequest(app_->Port(), "POST", "/article-files/7",
                                        {{"title", "", "just a value"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Message(none), "ArticleFiles successfully upload");
  EXPECT_EQ(Count(), 4);
}

TEST_F(ArticleFilesTest, BadUploadsStoreNothing) {
  // The requests are sent while this array is being built, before the loop looks at any reply. The
  // single count after the loop therefore covers them all.
  const struct {
    std::string name;
    HttpReply reply;
    int status;
    std::string message;
  } cases[] = {
      {"not multipart", app_->Post("/article-files/1", json::object{{"files", "x"}}), 500,
       "request has no multipart/form-data Content-Type"},
      // The bad name comes second: the first file is not stored either.
      {"NUL in a name",
       Upload("/article-files/1",
              {{"files", "fine.png", "a"}, {"files", std::string("a\0b.png", 7), "b"}}),
       500, "a file name holds a control character"},
      {"control character in a name", Upload("/article-files/1", {{"files", "a\x1b[31m.png", "b"}}),
       500, "a file name holds a control character"},
      {"article id not a number", Upload("/article-files/abc", {{"files", "x.png", "b"}}), 500, ""},
      {"article id out of range", Upload("/article-files/2147483648", {{"files", "x.png", "b"}}),
       500, "the article id is out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    EXPECT_EQ(c.reply.Json().at("success"), false) << c.name;
    // For the id "abc" the message is left empty, which means that only the status and the success
    // flag are checked.
    if (!c.message.empty()) {
      EXPECT_EQ(Message(c.reply), c.message) << c.name;
    }
  }
  EXPECT_EQ(Count(), 0);

  // A path in the name is dropped; an article that does not exist is not checked.
  auto up =
      Upload("/article-files/999", {{"files", "../../etc/passwd", "x"}, {"files", "..", "y"}});
  ASSERT_EQ(up.status, 200) << up.body;
  // "../../etc/passwd" keeps just passwd. The name ".." splits at its last dot into the stem "."
  // and the extension ".", so with number 12 it becomes "._12.".
  const db::Result rows = Query("SELECT file_name, file_path FROM article_files ORDER BY id");
  ASSERT_EQ(rows.Rows(), 2);
  EXPECT_TRUE(std::regex_match(rows.Get(0, 0), std::regex(R"(passwd_\d+)"))) << rows.Get(0, 0);
  EXPECT_TRUE(std::regex_match(rows.Get(1, 0), std::regex(R"(\._\d+\.)"))) << rows.Get(1, 0);
  EXPECT_EQ(app_->Get(std::string("/article-files/viewer/") + rows.Get(1, 0)).body, "y");

  // A body over the server's limit, and a store that cannot be reached.
  config::Config small = *cfg_;
  small.app.body_limit = 64 * 1024;
  small.minio.endpoint = "127.0.0.1:1";
  support::TestApp limited(small, {});
  // The file alone is 100 KiB against a limit of 64 KiB, so the request is over whatever the
  // multipart framing adds.
  auto big = support::MultipartRequest(limited.Port(), "POST", "/article-files/1",
                                       {{"files", "big.bin", std::string(100 * 1024, 'x')}});
  EXPECT_EQ(big.status, 413);
  auto offline = support::MultipartRequest(limited.Port(), "POST", "/article-files/1",
                                           {{"files", "a.png", "x"}});
  EXPECT_EQ(offline.status, 500);
  EXPECT_EQ(offline.Json().at("error"), true);
  EXPECT_NE(S(offline.Json().at("msg")).find("127.0.0.1"), std::string::npos) << offline.body;
  // The row exists in the shared database, so the lookup by name succeeds and the failure comes
  // from opening the object.
  auto offline_view = support::Request(limited.Port(), "GET",
                                       std::string("/article-files/viewer/") + rows.Get(0, 0));
  EXPECT_EQ(offline_view.status, 500);
  EXPECT_EQ(offline_view.Json().at("error"), true);
  // These are the two rows from the upload to article 999; the offline upload added none, since
  // the object has to be stored before its row is written.
  EXPECT_EQ(Count(), 2);
}

TEST_F(ArticleFilesTest, ListFiltersAndOrder) {
  support::Sql(
      *cfg_,
      "INSERT INTO article_files (article_id, file_name, upload_id, status_id, is_publish, "
      "created_by_id, "
      "is_active) VALUES "
      "(1, 'Brochure_1.pdf', '1', 1, true, 0, true), (1, 'photo_2.png', NULL, 2, false, 0, true), "
      "(2, 'PHOTO_3.jpg', NULL, 1, false, 0, true), (2, 'old_4.png', NULL, 1, false, 0, false)");
  // Returns the file names in reply order, so filter and sort are checked together. Short names in
  // the expectations keep the ids visible: the digit after the underscore is the row's id.
  auto names = [](const std::string& query) {
    auto r = app_->Get("/article-files" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json::value body = r.Json();
    for (const auto& f : body.at("data").as_array()) out.push_back(S(f.at("fileName")));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(""),
            (V{"PHOTO_3.jpg", "photo_2.png", "Brochure_1.pdf"}));  // active rows, id descending
  EXPECT_EQ(names("?articleId=1"), (V{"photo_2.png", "Brochure_1.pdf"}));
  EXPECT_EQ(names("?fileName=Photo"), (V{"PHOTO_3.jpg", "photo_2.png"}));
  // Rows 1, 3 and 4 have status 1. Row 1 is published and row 4 is inactive, which leaves row 3.
  EXPECT_EQ(names("?statusId=1&isPublish=false"), (V{"PHOTO_3.jpg"}));
  EXPECT_EQ(names("?isPublish=t"), (V{"Brochure_1.pdf"}));
  // Neither value can be parsed, so both filters are dropped and the reply equals the unfiltered
  // list.
  EXPECT_EQ(names("?articleId=x&isPublish=maybe"),
            (V{"PHOTO_3.jpg", "photo_2.png", "Brochure_1.pdf"}));
  EXPECT_EQ(names("?sortBy=file_name&sort=asc"),
            (V{"Brochure_1.pdf", "PHOTO_3.jpg", "photo_2.png"}));
  // An unknown column falls back to id but the direction is kept, so the ids run 1, 2, 3.
  EXPECT_EQ(names("?sortBy=nope&sort=asc"), (V{"Brochure_1.pdf", "photo_2.png", "PHOTO_3.jpg"}));

  // Three active rows at two a page make two pages. On the last page nextPage stays at 2, and the
  // inactive row is not part of the count.
  auto page = app_->Get("/article-files?limit=2&page=2");
  EXPECT_EQ(
      S(page.Json().at("meta")),
      R"({"limit":2,"page":2,"nextPage":2,"previousPage":1,"count":3,"totalPage":2,"sort":"desc","sortBy":"id"})");
  EXPECT_EQ(Message(page), "ArticleFiles list successfully retrieved");

  // The reply: the viewer address is built, the upload id is not shown.
  auto one = app_->Get("/article-files/1");
  EXPECT_EQ(Message(one), "ArticleFiles successfully retrieved");
  const json::object data = one.Json().at("data").as_object();
  EXPECT_EQ(S(data.at("fileUrl")), cfg_->app.domain + "/article-files/viewer/Brochure_1.pdf");
  EXPECT_FALSE(data.contains("uploadId"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : data) keys.emplace_back(key);
  // Compared as a sequence, so the order of the keys is part of the contract and an extra key
  // fails as well.
  EXPECT_EQ(keys,
            (V{"id", "articleId", "filePath", "fileUrl", "fileName", "fileThumbnail", "fileAlt",
               "widthPixel", "heightPixel", "size", "downloadCount", "createdById", "statusId",
               "isPublish", "publishedAt", "isActive", "createdAt", "updatedAt"}));
  EXPECT_EQ(Message(app_->Get("/article-files/99")), "record not found");
  EXPECT_EQ(app_->Get("/article-files/abc").status, 500);

  // The articles' own lookup: every row of the article, deleted ones too.
  const auto of_article = Module().repository.FindByArticle(2);
  ASSERT_EQ(of_article.size(), 2u);
  EXPECT_EQ(of_article[0].file_name, "PHOTO_3.jpg");
  EXPECT_EQ(of_article[1].file_name, "old_4.png");
}

TEST_F(ArticleFilesTest, UpdateWritesTheGivenColumnsAndDeleteOnlyDeactivates) {
  // The columns start with recognisable values so that an update which resets one of them shows.
  // upload_id, download_count and created_by_id are among those the request does not mention.
  support::Sql(
      *cfg_,
      "INSERT INTO article_files (article_id, upload_id, file_url, file_name, file_alt, status_id, "
      "download_count, created_by_id, is_publish, created_at, updated_at) VALUES "
      "(1, '42', 'http://old', 'a_1.png', 'alt', 1, 5, 3, true, '2024-01-01Z', '2024-01-01Z')");
  // The body's id 77 is ignored in favour of the path's 1. The empty widthPixel counts as a given
  // value and is written.
  auto updated = app_->Put("/article-files/1", json::object{{"id", 77},
                                                            {"articleId", 2},
                                                            {"statusId", 3},
                                                            {"isPublish", false},
                                                            {"publishedAt", "2025-03-01T10:00:00Z"},
                                                            {"fileAlt", "new alt"},
                                                            {"widthPixel", ""}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Message(updated), "ArticleFiles successfully updated");
  // concat_ws skips nulls, so the two bars after "new alt" prove that width_pixel holds an empty
  // string; a null would leave a single bar. The file's address, name, upload id and counters are
  // as inserted.
  EXPECT_EQ(
      Column(
          "SELECT concat_ws('|', id, article_id, status_id, is_publish, published_at, file_alt, "
          "width_pixel, "
          "file_url, file_name, upload_id, download_count, created_by_id, is_active, created_at) "
          "FROM article_files"),
      "1|2|3|f|2025-03-01 10:00:00|new alt||http://old|a_1.png|42|5|3|t|2024-01-01 00:00:00+00");
  // The row was inserted with 2024-01-01, so a later value shows that the update stamped it.
  EXPECT_EQ(Count("updated_at > '2024-01-02Z'"), 1);

  // Validation: isPublish must be there (false is a value), publishedAt and a non-zero status too.
  auto invalid =
      app_->Put("/article-files/1", json::object{{"id", 1}, {"articleId", 2}, {"statusId", 0}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(
      S(invalid.Json().at("messages").at(0)),
      R"({"IsPublish":"IsPublish is a required field","PublishedAt":"PublishedAt is a required field",)"
      R"("StatusId":"StatusId is a required field"})");
  // An id that does not exist: nothing changes, still a success.
  auto missing =
      app_->Put("/article-files/99", json::object{{"id", 99},
                                                  {"articleId", 2},
                                                  {"statusId", 3},
                                                  {"isPublish", true},
                                                  {"publishedAt", "2025-03-01T10:00:00Z"}});
  // An update matching no row counts as success, while deleting the same id further down gives
  // "record not found".
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(Count(), 1);

  // Resets the stamp so that the next check can tell whether the delete wrote updated_at; the
  // expected text still holds the old date.
  support::Sql(*cfg_, "UPDATE article_files SET updated_at = '2024-01-01Z'");
  auto deleted = app_->Delete("/article-files/1");
  EXPECT_EQ(Message(deleted), "ArticleFiles successfully deleted");
  EXPECT_EQ(
      Column(
          "SELECT concat_ws('|', is_active, status_id, file_alt, updated_at) FROM article_files"),
      "f|3|new alt|2024-01-01 00:00:00+00");
  EXPECT_EQ(app_->Get("/article-files").Json().at("data").as_array().size(), 0u);
  EXPECT_EQ(app_->Get("/article-files/1").Json().at("data").at("isActive"), false);
  EXPECT_EQ(app_->Delete("/article-files/1").status, 200);  // again
  EXPECT_EQ(Message(app_->Delete("/article-files/99")), "record not found");
}

TEST_F(ArticleFilesTest, ViewerServesByGeneratedName) {
  ASSERT_EQ(
      Upload("/article-files/1", {{"files", "page.html", "<script>alert(1)</script>", "text/html"},
                                  {"files", "logo.svg", "<svg/>", "image/svg+xml"},
                                  {"files", "photo.png", "png", "image/png"}})
          .status,
      200);
  const db::Result rows = Query("SELECT file_name FROM article_files ORDER BY id");
  ASSERT_EQ(rows.Rows(), 3);
  const struct {
    std::string name, type;
    // True for types a browser may run as a document. HTML and SVG can both carry script, so the
    // viewer sends them with a sandbox policy; the PNG goes without one.
    bool sandbox;
  } cases[] = {{rows.Get(0, 0), "text/html; charset=utf-8", true},
               {rows.Get(1, 0), "image/svg+xml", true},
               {rows.Get(2, 0), "image/png", false}};
  for (const auto& c : cases) {
    auto r = app_->Get("/article-files/viewer/" + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    // For the plain image an empty string is expected, meaning that no policy is sent.
    EXPECT_EQ(r.Header("Content-Security-Policy"), c.sandbox ? "sandbox" : "") << c.name;
  }

  // A deleted file is still served.
  ASSERT_EQ(app_->Delete("/article-files/3").status, 200);
  EXPECT_EQ(app_->Get("/article-files/viewer/" + cases[2].name).body, "png");

  // An unknown name is the envelope; a row whose object is missing, or that names none, the file
  // error.
  auto unknown = app_->Get("/article-files/viewer/nothing_1.png");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(Message(unknown), "record not found");
  // The three rows differ in their path: one names an object that was never stored, one is empty
  // and one is null. All of them must end in the same file error, unlike a name without a row.
  support::Sql(
      *cfg_,
      "INSERT INTO article_files (article_id, file_name, file_path, status_id, created_by_id) "
      "VALUES "
      "(1, 'gone_1.png', 'articles/upload/2000/1/gone_1.png', 0, 0), (1, 'blank_2.png', '', 0, 0), "
      "(1, 'null_3.png', NULL, 0, 0)");
  for (const char* name : {"gone_1.png", "blank_2.png", "null_3.png"}) {
    auto r = app_->Get(std::string("/article-files/viewer/") + name);
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(r.body, R"({"error":true,"msg":"Failed to retrieve file"})") << name;
  }
}

// A viewer answers what a browser asks of a file: one range, or nothing when its copy is
// current, or only the head, each from one request to the store.
TEST_F(ArticleFilesTest, ViewerAnswersRangesConditionsAndHead) {
  std::string data(300000, '\0');
  // i * 31 alone would repeat every 256 bytes. Adding i / 256 shifts each block by one, so byte
  // 256 is 1 where byte 0 is 0, and a range cut at the wrong block is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 256);
  ASSERT_EQ(Upload("/article-files/1", {{"files", "clip.mp4", data, "video/mp4"}}).status, 200);
  // The result is a temporary that lasts until the end of this statement, so the name is copied
  // into a string at once. The table holds a single row here.
  const std::string path = "/article-files/viewer/" + std::string(Query("SELECT file_name FROM article_files").Get(0, 0));
  const std::string size = std::to_string(data.size());

  const auto whole = app_->Get(path);
  ASSERT_EQ(whole.status, 200);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary.
  EXPECT_TRUE(whole.body == data);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Content-Length"), size);
  // A known length is sent as Content-Length, so the reply must not be chunked as well.
  EXPECT_EQ(whole.Header("Transfer-Encoding"), "");
  const std::string etag = whole.Header("ETag");
  const std::string modified = whole.Header("Last-Modified");
  EXPECT_FALSE(etag.empty());
  EXPECT_FALSE(modified.empty());

  // With 300000 bytes the last offset is 299999. "-5" means the last five bytes, so it starts at
  // 299995, and an end past the file is cut to 299999, which leaves 10 bytes from 299990. A start
  // at 300000 is already outside and gives 416.
  const struct {
    std::string range;
    int status;
    size_t first, count;  // the bytes expected back
    std::string content_range;
  } ranges[] = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/" + size},
      {"bytes=150000-150009", 206, 150000, 10, "bytes 150000-150009/" + size},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/" + size},
      {"bytes=-5", 206, 299995, 5, "bytes 299995-299999/" + size},
      {"bytes=299990-400000", 206, 299990, 10, "bytes 299990-299999/" + size},
      {"bytes=300000-", 416, 0, 0, "bytes */" + size},
      // Not one valid byte range: the whole file, as HTTP allows.
      {"bytes=10-5", 200, 0, data.size(), ""},
      {"bytes=0-1,5-6", 200, 0, data.size(), ""},
      {"bytes=x-", 200, 0, data.size(), ""},
      {"lines=0-1", 200, 0, data.size(), ""},
  };
  for (const auto& r : ranges) {
    const auto reply = app_->Get(path, {{"Range", r.range}});
    EXPECT_EQ(reply.status, r.status) << r.range;
    // For 416 both numbers are 0, so the expected body is empty; the 200 rows take the whole file.
    EXPECT_TRUE(reply.body == data.substr(r.first, r.count)) << r.range << ": " << reply.body.size() << " bytes";
    EXPECT_EQ(reply.Header("Content-Range"), r.content_range) << r.range;
  }

  // The two headers are tried once with the value the viewer itself sent and once with a value
  // that cannot match the current file, giving 304 and 200.
  const struct {
    std::string header, value;
    int status;
  } conditions[] = {
      {"If-None-Match", etag, 304},
      {"If-None-Match", "\"something else\"", 200},
      {"If-Modified-Since", modified, 304},
      {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT", 200},
  };
  for (const auto& c : conditions) {
    const auto reply = app_->Get(path, {{c.header, c.value}});
    EXPECT_EQ(reply.status, c.status) << c.header << ": " << c.value;
    EXPECT_EQ(reply.body.size(), c.status == 304 ? 0u : data.size()) << c.header << ": " << c.value;
    // The tag is expected with the 304 too, so a browser can keep using it for the copy it has.
    EXPECT_EQ(reply.Header("ETag"), etag) << c.header << ": " << c.value;
  }

  const auto head = support::Request(app_->Port(), "HEAD", path);
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the full length of 300000 although no body follows.
  EXPECT_EQ(head.Header("Content-Length"), size);
  EXPECT_EQ(head.Header("ETag"), etag);
  EXPECT_TRUE(head.body.empty());
  // The connection goes on serving after each of them.
  EXPECT_EQ(app_->Get(path, {{"Range", "bytes=1-2"}}).body, data.substr(1, 2));
}

// A client that goes away in the middle of its upload (inside the file's bytes, right after a
// part's head, inside a chunked body) leaves no row and nothing staged, and the handler never
// ran, so nothing was stored; the server goes on serving.
TEST_F(ArticleFilesTest, AnUploadCutShortLeavesNothing) {
  const std::string head =
      "POST /article-files/1 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n";
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cut.png\"\r\n\r\n";
  // The first three announce more bytes than they send, and the chunked one sends a complete chunk
  // of 0x4000 (16384) bytes but no final chunk. The server therefore still expects data when the
  // connection closes.
  const std::string cases[] = {
      head + "Content-Length: 200000\r\n\r\n" + part + std::string(50000, 'x'),
      head + "Content-Length: 200000\r\n\r\n" + part,
      // Past what the server gathers before it writes its spool: the spool exists when it goes.
      head + "Content-Length: 4000000\r\n\r\n" + part + std::string(1000000, 'x'),
      head + "Transfer-Encoding: chunked\r\n\r\n" + "4000\r\n" + part + std::string(0x4000 - part.size(), 'x') + "\r\n",
  };
  const int before = Count();
  for (const std::string& request : cases) {
    {
      // The inner scope closes the connection by destroying the client, without a reply being
      // read.
      support::RawConnection client(app_->Port());
      ASSERT_TRUE(client.Send(request));
    }  // gone
    // The server learns of the closed connection on its own threads, so it gets a moment to drop
    // the request before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Count(), before);
    EXPECT_TRUE(StagedFiles().empty());
  }
  EXPECT_EQ(app_->Get("/article-files").status, 200);
}

// The same seed gives the same bytes on each run, since std::mt19937 is fully specified. Data
// without a short repeat reveals a lost, doubled or swapped block that a constant fill would hide.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& ch : out) ch = static_cast<char>(random());
  return out;
}

// Bodies many times what the server keeps in memory arrive whole, sent at once or in chunks, with
// their text fields and empty files, and leave nothing staged behind.
TEST_F(ArticleFilesTest, LargeUploadsArriveWholeAndLeaveNothingStaged) {
  // The odd 7 bytes keep the size off a round boundary: 3 * 1048576 + 7 = 3145735, the first size
  // expected below.
  const std::string big = Noise(3 * 1024 * 1024 + 7, 1);
  auto up = Upload("/article-files/1", {{"title", "", "a text field"},
                                        {"files", "big.bin", big},
                                        {"files", "empty.txt", ""},
                                        {"files", "small.txt", "small"}});
  ASSERT_EQ(up.status, 200) << up.body;
  // Three sizes for four parts: the text field produces no row, and the empty file produces one
  // with size 0.
  EXPECT_EQ(Column("SELECT string_agg(size, ',' ORDER BY id) FROM article_files"), "3145735,0,5");

  const std::string chunked = Noise(2 * 1024 * 1024, 2);
  const std::string boundary = "chunked-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"chunked.bin\"\r\n\r\n" +
                           chunked + "\r\n--" + boundary + "--\r\n";
  support::RawConnection client(app_->Port());
  ASSERT_TRUE(client.Send("POST /article-files/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n"));
  // Pieces of 100000 bytes cut the form without regard to its delimiters, so the parser has to
  // join data across chunks. The last piece is shorter.
  for (size_t at = 0; at < body.size(); at += 100000) {
    const std::string piece = body.substr(at, 100000);
    char size[32];
    // A chunk states its size in hexadecimal, so a full piece is announced as 186a0. The line end
    // after the data is not part of that size.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    ASSERT_TRUE(client.Send(size + piece + "\r\n"));
  }
  // The zero-size chunk ends the body; without it the server would go on waiting and no reply
  // would come.
  ASSERT_TRUE(client.Send("0\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 200);

  const db::Result rows = Query("SELECT file_name FROM article_files ORDER BY id");
  ASSERT_EQ(rows.Rows(), 4);
  // Row 1 of the result is the empty file, so the names at 0, 2 and 3 belong to the big, the small
  // and the chunked file, in the order they were sent.
  EXPECT_TRUE(app_->Get(std::string("/article-files/viewer/") + rows.Get(0, 0)).body == big);
  EXPECT_EQ(app_->Get(std::string("/article-files/viewer/") + rows.Get(1, 0)).body, "");
  EXPECT_EQ(app_->Get(std::string("/article-files/viewer/") + rows.Get(2, 0)).body, "small");
  EXPECT_TRUE(app_->Get(std::string("/article-files/viewer/") + rows.Get(3, 0)).body == chunked);
  EXPECT_TRUE(StagedFiles().empty());
}

// A body is refused as soon as it passes the limit, long before it ends, and what it had sent
// is dropped with its spool.
TEST_F(ArticleFilesTest, ABodyPastTheLimitIsRefusedAsItPasses) {
  // The main app's limit stays as it is; this copy serves a second app with 1 MiB, small enough to
  // pass with three chunks.
  config::Config small = *cfg_;
  small.app.body_limit = 1024 * 1024;
  support::TestApp limited(small, {});
  {
    support::RawConnection client(limited.Port());
    ASSERT_TRUE(client.Send(
        "POST /article-files/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\n\r\n"));
    const std::string part = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"huge.bin\"\r\n\r\n";
    // The chunk is exactly 0x80000 bytes, 512 KiB, with the part's head counted in. The results of
    // this and the next sends are not checked, because the server may refuse and close while they
    // are still under way.
    client.Send("80000\r\n" + part + std::string(0x80000 - part.size(), 'x') + "\r\n");
    // 1.5 MiB in all, and the body never ends.
    for (int i = 0; i < 2; ++i) client.Send("80000\r\n" + std::string(0x80000, 'x') + "\r\n");
    const HttpReply reply = client.ReadResponse();
    EXPECT_EQ(reply.status, 413);
    // The rest of the body was never read as a request, so the connection cannot be used again and
    // the reply must say so.
    EXPECT_EQ(reply.Header("Connection"), "close");
    // Gone with the reply, while the server still drains what the client sends.
    EXPECT_TRUE(StagedFiles().empty());
  }
  EXPECT_EQ(Count(), 0);
}

// Bodies that do not hold the form they claim: refused with a clear status, nothing stored,
// nothing staged.
TEST_F(ArticleFilesTest, MalformedUploadsAreRefusedAndLeaveNothing) {
  const std::string head =
      "POST /article-files/1 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n";
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.bin\"\r\n\r\n";
  // Computes the true length, so in the cases that use it the form itself is what is wrong, not
  // the framing.
  const auto with_length = [&](const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string large(600000, 'x');
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no closing delimiter", with_length(part + large), 400},
      {"a part with no head", with_length("--B\r\n\r\n" + large + "\r\n--B--\r\n"), 400},
      {"no boundary", "POST /article-files/1 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\n"
                      "Content-Length: 10\r\n\r\n0123456789", 400},
      // The length says less than was sent: the form ends early, and the rest is no request.
      {"a length shorter than the body", head + "Content-Length: 300000\r\n\r\n" + part + large + "\r\n--B--\r\n", 400},
  };
  for (const auto& c : cases) {
    {
      support::RawConnection client(app_->Port());
      ASSERT_TRUE(client.Send(c.request)) << c.what;
      const HttpReply reply = client.ReadResponse();
      EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    }
    // The reply can arrive slightly before the server has let go of its spool, so the staging
    // check waits a little.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Count(), 0) << c.what;
    EXPECT_TRUE(StagedFiles().empty()) << c.what;
  }
}

TEST_F(ArticleFilesTest, GeneratedNamesAreDrawnAgainWhileTaken) {
  support::Sql(*cfg_,
               "INSERT INTO article_files (article_id, file_name, file_path, status_id, "
               "created_by_id) VALUES "
               "(1, 'x_7.png', 'articles/upload/2000/1/x_7.png', 0, 0)");
  ArticleFilesRepository repo(app_->App().Database());
  // The first two draws both give x_7.png, which the inserted row already holds, and the third
  // gives x_8.png. An exact name can then be expected, which the random source would not allow.
  ArticleFilesService service(repo, app_->App().Modules().minio, app_->App().Modules().background,
                              "", logging::Default(), Numbers({7, 7, 8}));
  // The service is not the app's own, so it gets a small router with the same error handler. The
  // handler refers to the service, which is declared earlier and so outlives the router.
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Post("/save/:articleId", [&](http::Ctx& c) {
    service.Save(article_files::UploadedFiles(c), api::ParseId(c.Param("articleId")));
    api::Ok(c, "ArticleFiles successfully upload");
  });
  EXPECT_EQ(FormRequest({{"files", "x.png", "new"}}).Send(router).status, 200);
  EXPECT_EQ(Column("SELECT file_name FROM article_files WHERE id = 2"), "x_8.png");
  EXPECT_EQ(app_->Get("/article-files/viewer/x_8.png").body, "new");
}

TEST(ArticleFilesProgress, FinishedUploadsLeaveTheRegistryAfterAnHour) {
  // The registry reads time through the lambda, and the test moves the shared value by hand. An
  // hour passes without waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  article_files::ProgressRegistry registry([now] { return *now; });
  EXPECT_TRUE(registry.Reserve("1"));
  // A second reservation of a number still in the registry fails, which is what makes a save draw
  // another number.
  EXPECT_FALSE(registry.Reserve("1"));
  registry.Set("1", 40);
  EXPECT_EQ(registry.Get("1"), 40);
  // An unknown number reads 0, the same as an upload that has not begun.
  EXPECT_EQ(registry.Get("2"), 0);
  registry.Finish("1", /*stored=*/false);  // a failed upload keeps its last value
  registry.Set("1", 60);                   // and nothing moves it afterwards
  EXPECT_EQ(registry.Get("1"), 40);
  EXPECT_TRUE(registry.Reserve("2"));
  *now += std::chrono::minutes(59);
  EXPECT_EQ(registry.Get("1"), 40);
  // 59 minutes after its end the number is still held, so a client that asks late does not see
  // another upload's progress under it.
  EXPECT_FALSE(registry.Reserve("1"));
  *now += std::chrono::minutes(1);
  // At exactly 60 minutes the entry is gone, so the hour itself counts as expired.
  EXPECT_EQ(registry.Get("1"), 0);
  EXPECT_EQ(registry.Size(), 1u);  // "2" has not ended: it stays
  EXPECT_TRUE(registry.Reserve("1"));

  // Bytes read are counted up to 99; only a stored file reports 100, an empty one included.
  article_files::ProgressWriter writer(registry, "1", 3);
  writer.Write(1);
  EXPECT_EQ(registry.Get("1"), 33);
  writer.Write(2);
  EXPECT_EQ(registry.Get("1"), 99);
  registry.Finish("1", /*stored=*/true);
  EXPECT_EQ(registry.Get("1"), 100);
  article_files::ProgressWriter empty(registry, "2", 0);
  // A size of 0 must not lead to a division by zero; the progress stays at 0 and Finish alone
  // lifts it to 100.
  empty.Write(0);
  EXPECT_EQ(registry.Get("2"), 0);
  registry.Finish("2", true);
  EXPECT_EQ(registry.Get("2"), 100);
  *now += std::chrono::hours(2);
  // Both entries ended and two hours have passed. No Get comes in between, so Size itself has to
  // leave expired entries out.
  EXPECT_EQ(registry.Size(), 0u);
}

TEST_F(ArticleFilesTest, AsyncSaveStoresInTheBackgroundAndReportsProgress) {
  EXPECT_EQ(S(app_->Get("/article-files/upload-status/123").Json().at("data")),
            "Upload Progress: 0%");

  // The module's own service is used, so the progress it records can be read through the app's
  // upload-status route. The asynchronous save is reached through a local router.
  ArticleFilesService& service = Module().service;
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Post("/save/:articleId", [&](http::Ctx& c) {
    service.SaveAsync(article_files::UploadedFiles(c), api::ParseId(c.Param("articleId")));
    api::Ok(c, "ArticleFiles successfully upload");
  });
  std::string large(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const auto reply =
      FormRequest({{"files", "Big Video.mp4", large}, {"more", "empty.txt", ""}}, "/save/5")
          .Send(router);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply is sent before the files are stored. Without this wait the rows, the objects and the
  // final progress might not be there yet.
  service.WaitForUploads();

  const db::Result rows =
      Query("SELECT upload_id, file_name, size, article_id FROM article_files ORDER BY file_name");
  ASSERT_EQ(rows.Rows(), 2);
  for (int i = 0; i < 2; ++i) {
    const std::string upload_id = rows.Get(i, 0);
    const std::string name = rows.Get(i, 1);
    // The number after the underscore is the upload id itself, so a row with upload_id 42 has a
    // name like BigVideo_42.mp4. Neither sample name has an earlier underscore.
    EXPECT_EQ(name.substr(name.find('_') + 1, upload_id.size()), upload_id);
    auto status = app_->Get("/article-files/upload-status/" + upload_id);
    EXPECT_EQ(Message(status), "Upload Status Retrieve");
    EXPECT_EQ(S(status.Json().at("data")), "Upload Progress: 100%") << name;
    EXPECT_STREQ(rows.Get(i, 3), "5");
  }
  // Ordered by file name, BigVideo comes before empty, so row 0 is the large file and row 1 the
  // empty one.
  EXPECT_EQ(rows.Get(0, 2), std::to_string(large.size()));
  EXPECT_STREQ(rows.Get(1, 2), "0");
  EXPECT_TRUE(app_->Get(std::string("/article-files/viewer/") + rows.Get(0, 1)).body == large);
  EXPECT_TRUE(StagedFiles().empty());

  // A store that cannot be reached: the file error, nothing staged or written.
  config::Config offline = *cfg_;
  offline.minio.endpoint = "127.0.0.1:1";
  const storage::MinioStorage down(offline);
  ArticleFilesRepository repo(app_->App().Database());
  // Built like the module's service but over a store whose endpoint does not answer; it shares the
  // database, so a row written by mistake would be counted below.
  ArticleFilesService offline_service(repo, down, app_->App().Modules().background, "",
                                      logging::Default());
  http::Router offline_router;
  offline_router.SetErrorHandler(api::ErrorHandler);
  offline_router.Post("/save/:articleId", [&](http::Ctx& c) { offline_service.SaveAsync(article_files::UploadedFiles(c), 1); });
  const auto failed = FormRequest({{"files", "a.png", "x"}}).Send(offline_router);
  // The failure reaches the caller as a reply, so the store is tried before the work is handed to
  // the background.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body).at("error"), true);
  // Still the two rows of the first upload.
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(StagedFiles().empty());
}

// A store that takes buckets, holds every object upload until released, then answers it with
// success or failure.
class HeldStore {
 public:
  HeldStore() {
    // Creating or checking a bucket succeeds at once; only the object uploads, matched by the next
    // route, are held.
    router_.Put("/:bucket", [](http::Ctx& c) { c.Status(200); });
    router_.Put("/:bucket/*", [this](http::Ctx& c) {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so AwaitArrivals can see an upload that is still being held. The
      // count is never reset.
      ++arrived_;
      changed_.notify_all();
      // Held off the event loop, so the other uploads arrive meanwhile.
      base::Blocking([&] { changed_.wait(lock, [this] { return open_; }); });
      // Read after the wait with the lock held, so the answer is the one set by the latest
      // Release.
      if (succeed_) {
        c.Status(200);
      } else {
        c.Status(500);
        c.Send(
            "<Error><Code>InternalError</Code><Message>We encountered an internal "
            "error.</Message></Error>",
            "application/xml");
      }
    });
    // The routes are registered before the server is made and started. Port 0 lets the system
    // choose a free port, which Endpoint then reports.
    server_ = std::make_unique<http::Server>(http::ServerOptions{.name = "held-store"}, router_);
    server_->Start("127.0.0.1:0");
  }
  // Waiting uploads are released first, since handlers stuck on the condition would keep the
  // shutdown from completing. It must happen here in the body: mutex_ and changed_ are declared
  // after server_, so they are destroyed before it, and no handler may still use them.
  ~HeldStore() {
    Release(false);
    server_->Shutdown(std::chrono::seconds(5));
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  void Hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Release(bool succeed) {
    std::lock_guard lock(mutex_);
    open_ = true;
    succeed_ = succeed;
    // The held handlers and AwaitArrivals wait on one condition with different tests, so all
    // waiters are woken and each checks its own.
    changed_.notify_all();
  }
  // Waits until `n` object uploads in all have reached the store.
  void AwaitArrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool succeed_ = false;
  int arrived_ = 0;
};

// Follows the numbers through the test: the first save takes 5, the second finds 5 held and takes
// 6, the synchronous save takes 9, and the last one draws 5 again, finds it still reported and
// takes 7.
TEST_F(ArticleFilesTest, StagingFilesArePrivateUniqueAndAlwaysRemoved) {
  HeldStore store;
  config::Config held = *cfg_;
  held.minio.endpoint = store.Endpoint();
  const storage::MinioStorage minio(held);
  ArticleFilesRepository repo(app_->App().Database());
  // Both uploads draw 5 first; the second must take another number while the first holds it.
  ArticleFilesService service(repo, minio, app_->App().Modules().background, "", logging::Default(),
                              Numbers({5, 5, 6, 9, 5, 7}));
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Post("/save/:articleId", [&](http::Ctx& c) {
    service.SaveAsync(article_files::UploadedFiles(c), api::ParseId(c.Param("articleId")));
    api::Ok(c, "ArticleFiles successfully upload");
  });
  router.Post("/sync/:articleId", [&](http::Ctx& c) {
    service.Save(article_files::UploadedFiles(c), api::ParseId(c.Param("articleId")));
    api::Ok(c, "ArticleFiles successfully upload");
  });

  // Links planted where a predictable staging name would have been change nothing.
  const fs::path target = fs::path(base::StagingDirectory()).parent_path() /
                          ("article-files-target-" + std::to_string(getpid()));
  // The link target has known content, and its name includes the process id so that another run
  // does not share it. If a save wrote through one of the links, the text read at the end would
  // differ.
  std::ofstream(target) << "untouched";
  std::vector<fs::path> planted;
  // These are the names the three asynchronous saves would produce with the numbers 5, 6 and 7.
  for (const char* name : {"report_5.txt", "report_6.txt", "report_7.txt"}) {
    planted.push_back(fs::path(P_tmpdir) / name);
    // A link left by an earlier run would make create_symlink fail, so the name is cleared first.
    fs::remove(planted.back());
    fs::create_symlink(target, planted.back());
  }

  support::LogCapture capture;
  // The level is lowered to info so that the messages looked for below are written; standard error
  // is captured meanwhile to keep them out of the test output.
  logging::SetMinimumLevel(logging::Level::kInfo);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FormRequest({{"files", "report.txt", "first upload"}}).Send(router).status, 200);
  EXPECT_EQ(FormRequest({{"files", "report.txt", "second"}}).Send(router).status, 200);
  // Waiting for two arrivals makes both uploads active at the same time, held by the store, before
  // the staging area is inspected.
  store.AwaitArrivals(2);

  // Both staged at once, each in a file of its own that no name reaches, readable by the owner
  // alone.
  struct stat dir {};
  ASSERT_EQ(::stat(base::StagingDirectory().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // The directory looks empty although two files are staged in it, because they have no names;
  // StagedFiles finds them through the process's descriptors.
  EXPECT_TRUE(fs::is_empty(base::StagingDirectory()));
  // Descriptors come in no useful order, and a multiset compares contents without one while still
  // counting duplicates.
  std::multiset<std::string> contents;
  for (const fs::path& file : StagedFiles()) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    contents.insert(ReadFile(file));
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"first upload", "second"}));
  // The bytes may all have been read from the staging file by now, but the store has not answered,
  // so 100 must not be shown yet.
  EXPECT_LT(service.GetUploadStatus("5"), 100);
  EXPECT_LT(service.GetUploadStatus("6"), 100);

  // The store fails both: no row, no staging file, and a progress that never reads 100.
  store.Release(/*succeed=*/false);
  // The release only lets the store answer. The service still has to clean up, and this waits
  // until it has.
  service.WaitForUploads();
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(StagedFiles().empty());
  EXPECT_LT(service.GetUploadStatus("5"), 100);
  EXPECT_LT(service.GetUploadStatus("6"), 100);
  // The log has to name the failed step and carry the store's own message, since the client got
  // its 200 long before the failure.
  EXPECT_TRUE(capture.Contains("Article:uploadToMinIO-4"));
  EXPECT_TRUE(capture.Contains("We encountered an internal error."));
  EXPECT_TRUE(capture.Contains("Temporary file removed"));
  // The route's save (numbered 9) stores first as well: the store's refusal is the reply, and no
  // row is written.
  const auto refused = FormRequest({{"files", "report.txt", "sync"}}, "/sync/1").Send(router);
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("We encountered an internal error."), std::string::npos)
      << refused.body;
  EXPECT_EQ(Count(), 0);

  // A stored upload: 5 is still reported for the failed one, so this one is numbered 7.
  store.Release(/*succeed=*/true);
  // The store now answers with success, and the same file name is used again, so the number alone
  // separates this upload from the earlier ones.
  EXPECT_EQ(FormRequest({{"files", "report.txt", "third"}}).Send(router).status, 200);
  service.WaitForUploads();
  // Ends the capture started above; the logger is switched off afterwards.
  testing::internal::GetCapturedStderr();
  logging::SetMinimumLevel(logging::Level::kDisabled);
  // The one row left is the third upload, whose content "third" has five bytes.
  EXPECT_EQ(Column("SELECT concat_ws('|', upload_id, file_name, size) FROM article_files"),
            "7|report_7.txt|5");
  EXPECT_EQ(service.GetUploadStatus("7"), 100);
  EXPECT_TRUE(StagedFiles().empty());

  EXPECT_EQ(ReadFile(target), "untouched");
  for (const fs::path& link : planted) fs::remove(link);
  fs::remove(target);
}

TEST_F(ArticleFilesTest, AFullBackgroundQueueRefusesTheSaveAndKeepsNothing) {
  HeldStore store;
  config::Config held = *cfg_;
  held.minio.endpoint = store.Endpoint();
  const storage::MinioStorage minio(held);
  ArticleFilesRepository repo(app_->App().Database());
  // One worker and one waiting place are the smallest setting in which a save can run, wait or be
  // refused, so the third request is certain to find no room while the store holds the first.
  base::Executor background(1, 1);  // one upload runs, one waits
  // The numbers are used as a.txt 1, b.txt 2, c.txt 3, d.txt 4 and then e.txt 3, which works only
  // if the refusal gave 3 back.
  ArticleFilesService service(repo, minio, background, "", logging::Default(),
                              Numbers({1, 2, 3, 4, 3}));
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Post("/save/:articleId", [&](http::Ctx& c) {
    service.SaveAsync(article_files::UploadedFiles(c), api::ParseId(c.Param("articleId")));
    api::Ok(c, "ArticleFiles successfully upload");
  });

  EXPECT_EQ(FormRequest({{"files", "a.txt", "runs"}}).Send(router).status, 200);
  // Makes sure the first upload is running and no longer occupies the waiting place; otherwise the
  // second save could be the one refused.
  store.AwaitArrivals(1);
  EXPECT_EQ(FormRequest({{"files", "b.txt", "waits"}}).Send(router).status, 200);
  // Numbered 3 and 4: refused as a whole, through the error handler.
  const http::ResponseData refused =
      FormRequest({{"files", "c.txt", "refused"}, {"files", "d.txt", "refused too"}}).Send(router);
  // The reply is 503 with a Retry-After of one second: the request itself was fine and may be sent
  // again.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(S(json::parse(refused.body).at("messages").at(0)),
            "Service Unavailable: too much background work queued");
  EXPECT_TRUE(std::find(refused.headers.begin(), refused.headers.end(),
                        std::pair<std::string, std::string>("Retry-After", "1")) !=
              refused.headers.end());
  // The two accepted uploads still hold their staging files, and neither file of the refused
  // request is left.
  std::multiset<std::string> staged;
  for (const fs::path& file : StagedFiles()) staged.insert(ReadFile(file));
  EXPECT_EQ(staged, (std::multiset<std::string>{"runs", "waits"}));

  store.Release(/*succeed=*/true);
  // Waits until the worker and the queue are empty, so the next save has room.
  service.WaitForUploads();
  // The refused upload's number, name and progress entry are free again: the next one draws 3
  // and keeps it.
  EXPECT_EQ(FormRequest({{"files", "e.txt", "later"}}).Send(router).status, 200);
  service.WaitForUploads();
  // Ids follow the order in which the rows were written, with one worker taking a.txt before
  // b.txt. Neither c.txt nor d.txt appears.
  EXPECT_EQ(
      Column(
          "SELECT string_agg(upload_id || ':' || file_name, ',' ORDER BY id) FROM article_files"),
      "1:a_1.txt,2:b_2.txt,3:e_3.txt");
  EXPECT_EQ(service.GetUploadStatus("3"), 100);
  // Number 4 was given back and not used again, so it reads 0 like an unknown upload.
  EXPECT_EQ(service.GetUploadStatus("4"), 0);
  EXPECT_TRUE(StagedFiles().empty());
}

// A graceful stop while an asynchronous upload is on its way to a slow store waits for it while
// the database is still open (the object and its row), or, once its time is up, stops it and
// removes whatever the store may hold (neither): never one without the other.
TEST_F(ArticleFilesTest, AGracefulStopLeavesTheObjectWithItsRowOrNeither) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t store_rate;  // bytes a second the store takes
    bool stored;
  };
  // At these rates 1 MiB takes about 2 seconds, short enough for the stop to wait, while 4 MiB
  // would take about 64 seconds and has to be cut off.
  const Case cases[] = {
      {"ends while the stop waits", 1 << 20, 512 * 1024, true},
      {"outlasts the stop", 4 << 20, 64 * 1024, false},
  };
  // Takes the port from the end of the configured endpoint, after its last colon, so that the
  // relay can pass the traffic on to the real store.
  const uint16_t store_port = static_cast<uint16_t>(
      std::stoi(cfg_->minio.endpoint.substr(cfg_->minio.endpoint.rfind(':') + 1)));
  std::mt19937 random{std::random_device{}()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives 100000 to 899999. Objects stay in the store between runs, so a fixed name could be
    // found there from an earlier run and spoil the check that no object is left.
    const uint32_t number = 100000 + random() % 800000;  // a name no earlier run stored
    // Declared before the app so that it outlives it: the stop below still needs the relay, either
    // to finish the upload or to remove what the store holds.
    support::SlowRelay relay(store_port, c.store_rate);
    config::Config slow = *cfg_;
    slow.minio.endpoint = "127.0.0.1:" + std::to_string(relay.Port());
    // Each case needs an app of its own because it gets stopped. The shared app_ stays up and is
    // used afterwards to look at the database and the store.
    support::TestApp app(slow, {});
    ArticleFilesRepository repo(app.App().Database());
    ArticleFilesService service(repo, app.App().Modules().minio, app.App().Modules().background, "",
                                logging::Default(), Numbers({number}));
    http::Router router;
    router.SetErrorHandler(api::ErrorHandler);
    router.Post("/save/:articleId", [&](http::Ctx& c) {
      service.SaveAsync(article_files::UploadedFiles(c), api::ParseId(c.Param("articleId")));
      api::Ok(c, "ArticleFiles successfully upload");
    });
    ASSERT_EQ(FormRequest({{"files", "video.bin", std::string(c.bytes, 'v')}}).Send(router).status,
              200);
    // The stop comes once the store has a part of the file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for 5 percent, so the stop falls inside the transfer and not before it. The limit of
    // ten seconds keeps a stuck upload from hanging the test.
    while (service.GetUploadStatus(std::to_string(number)) < 5 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The upload must not have finished already, or the stop would have nothing to wait for and
    // the case would prove nothing.
    ASSERT_LT(service.GetUploadStatus(std::to_string(number)), 100);
    // The stop is expected to report success in both cases, also when it had to cut the upload
    // off.
    EXPECT_TRUE(app.App().Stop());

    const std::string object_name = ThisMonthFolder() + "video_" + std::to_string(number) + ".bin";
    // With c.stored the row must exist, otherwise not; the object check that follows has to agree
    // with it.
    EXPECT_EQ(Count("file_path = '" + object_name + "'"), c.stored ? 1 : 0);
    bool object_stored = true;
    try {
      // Asks for the object's head alone, through the shared app and so without the slow relay.
      app_->App().Modules().minio.Open(object_name, {.head = true});
    } catch (const storage::Error& e) {
      // Only a 404 proves that the object is absent. Any other store error is reported as a
      // failure instead of passing for a missing object.
      EXPECT_EQ(e.status(), 404) << e.what();
      object_stored = false;
    }
    EXPECT_EQ(object_stored, c.stored);
    EXPECT_TRUE(StagedFiles().empty());
  }
}

}  // namespace
