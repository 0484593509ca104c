// The catalogue's media records end to end against PostgreSQL, the identity stand-in and the
// object store: the behaviour the seven members share, run over a table of members, then each
// member's own rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <regex>

#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::FormPart;
using support::Headers;
using support::HttpReply;

// Strings come back without quotes and other values as JSON text, so a null reads as "null". The
// history check relies on that.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}
// Reads the first entry of the reply's message list. A reply without such a list throws and fails
// the test.
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }
// Returns the object by value, so it stays usable after the parsed reply is gone.
json::object Data(const HttpReply& r) { return r.Json().at("data").as_object(); }

// The users are not removed between tests, so their names must differ over the whole suite. The
// generator is seeded once, and the suffix is a number from 0 to 999999999.
std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1000000000);
}

// One member as a client sees it.
struct Member {
  std::string path;                // route group
  std::string table;               // its table
  std::string module_type;         // approval-history module type
  std::string word;                // "Banner" in "Banner successfully created"
  std::string list_word;           // "Banners" in "Banners list successfully retrieved"
  std::vector<FormPart> required;  // the fields a create needs
  std::string picture;             // picture key of the reply ("" when created by JSON)
  std::string url;                 // its address key
  std::string prefix;              // object prefix
  std::string viewer;              // address route before the file name ("" without viewer)
  // Says whether the member has approve, reject and comment routes and a status_id. Gallery files
  // and product specifications have neither.
  bool approvable = false;
  std::string keys;  // of its reply, in order
};

// The order is part of the contract: tests take banners as element 0, promotions as 2 and products
// as 6, so a new member belongs at the end. Galleries have no picture key and no viewer, which
// makes the shared code create them from JSON and skip the picture checks.
const std::vector<Member>& Members() {
  // clang-format off
  static const std::vector<Member> members = {
      {"/banners", "banners", "banners", "Banner", "Banners", {{"title", "", "Spring"}}, "thumbnail_path",
       "thumbnail_url", "banners", "/banners/viewer/", true,
       "id title description thumbnail_path thumbnail_url position status status_id is_active created_at updated_at"},
      {"/galleries", "galleries", "galleries", "Gallery", "Galleries", {}, "", "thumbnail_url", "", "", true,
       "id title description thumbnail_path thumbnail_url status_id is_active created_at updated_at"},
      {"/promotions", "promotions", "promotions", "Promotion", "Promotions", {{"title", "", "Spring"}},
       "thumbnail_path", "thumbnail_url", "promotions", "/promotions/viewer/", true,
       "id title description thumbnail_path thumbnail_url status_id is_active created_at updated_at"},
      {"/sales-agents", "sales_agents", "sales_agents", "SalesAgent", "SalesAgents", {{"name", "", "Spring"}},
       "profile_picture_path", "profile_picture_url", "sales_agents", "/sales-agents/viewer/", true,
       "id name job_title phone agent_type profile_picture_path profile_picture_url status_id is_active "
       "created_at updated_at"},
      {"/gallery-files", "gallery_files", "", "GalleryFile", "GalleryFiles", {{"gallery_id", "", "5"}},
       "image_path", "image_url", "gallery-files", "/gallery-files/viewer/", false,
       "id gallery_id title image_path image_url is_active created_at updated_at"},
      {"/product-specifications", "product_specifications", "", "ProductSpecification", "ProductSpecifications",
       {{"product_id", "", "7"}, {"title", "", "Spring"}}, "thumbnail_path", "thumbnail_url",
       "product-specifications", "/product-specifications/viewer/", false,
       "id product_id title thumbnail_path thumbnail_url is_active created_at updated_at"},
      {"/products", "products", "products", "Product", "Products", {{"title", "", "Spring"}}, "thumbnail_path",
       "thumbnail_url", "products", "/api/products/viewer/", true,
       "id title variant price thumbnail_path thumbnail_url colors status status_id is_active created_at updated_at"},
  };
  // clang-format on
  return members;
}

// One application, one database and two signed-in users serve the whole suite, because starting
// them is shared work. Between tests the member tables are emptied and their ids restarted, so a
// test can rely on its first record having id 1. The users stay, which keeps both tokens usable.
class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    // The database is reset before the application starts on it, and the user level is inserted
    // before the two users that refer to it.
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES ('Head', "
                 "'head', 1, true)");
    // Role 1 is what the approval routes accept as administrator; role 2 is refused by them.
    admin_ = new std::string(NewUser(1));
    editor_ = new std::string(NewUser(2));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete editor_;
    // The application goes before the configuration it was built from.
    delete app_;
    delete cfg_;
  }
  // Also called by hand inside the approval test, once for each member. RESTART IDENTITY matters
  // as much as the emptying, since the tests address records by fixed ids.
  void SetUp() override {
    support::Sql(
        *cfg_,
        "TRUNCATE banners, galleries, promotions, sales_agents, gallery_files, product_specifications, "
        "products, approval_histories RESTART IDENTITY");
  }

  // A bearer token of a new user with `role`.
  static std::string NewUser(int role) {
    const std::string username = Unique("editor");
    // The password is generated as well and is needed only for the sign-in that follows.
    const std::string password = "Pw-" + Unique("");
    auto created = app_->Post("/users", json::object{{"username", username},
                                                     {"email", username + "@example.com"},
                                                     {"fullname", "Editor"},
                                                     {"userLevelId", 1},
                                                     {"userRoleId", role},
                                                     {"password", password}});
    // A fatal assertion is not allowed in a function that returns a value, so a failure is noted
    // here and the function goes on.
    EXPECT_EQ(created.status, 200) << created.body;
    auto login = app_->Post("/users/login", json::object{{"username", username}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.body;
    // The result is a complete header value. After a failed sign-in it is empty, and Put then
    // sends no Authorization header.
    return login.status == 200 ? "Bearer " + S(login.Json().at("data").at("access_token")) : "";
  }

  // Sends no token, so the creates and updates made through it run without a caller.
  static HttpReply Form(const std::string& method, const std::string& path,
                        const std::vector<FormPart>& parts) {
    return support::MultipartRequest(app_->Port(), method, path, parts);
  }
  static HttpReply Put(const std::string& path, const json::value& body, const std::string& token = "") {
    // An empty token leaves the header out altogether, which is what the "token not found" cases
    // need; an empty header would be a different request.
    return app_->Put(path, body, token.empty() ? Headers{} : Headers{{"Authorization", token}});
  }
  // Creates a record of `m` titled `title`, with a picture when `file` is given.
  static HttpReply Create(const Member& m, const std::string& title, const FormPart& file = {}) {
    // Members without a picture key are created from JSON, and `file` is ignored for them.
    if (m.picture.empty()) return app_->Post(m.path, json::object{{"title", title}});
    // Works on a copy, so the table of members stays unchanged. Only a part called title or name
    // takes the given title: a gallery file has just its gallery_id here and is created without
    // one.
    std::vector<FormPart> parts = m.required;
    for (FormPart& part : parts)
      if (part.field == "title" || part.field == "name") part.content = title;
    if (!file.field.empty()) parts.push_back(file);
    return Form("POST", m.path, parts);
  }
  static std::string Column(const std::string& sql) {
    // Gives "(null)" for an SQL NULL and also when the result is not exactly one row, while an
    // empty text stays empty. Tests use that to tell a column that holds "" from one that holds
    // nothing.
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  // A "(null)" result cannot be read as a number and throws, so a broken query is not taken for a
  // count of zero.
  static int64_t Count(const std::string& sql) { return std::stoll(Column(sql)); }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
  static std::string LastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  // The viewer address of `object_name` as the member's replies give it, without the domain.
  static std::string ViewerPath(const Member& m, const std::string& object_name) {
    // The products viewer is asked with the whole object name, the others with its last element.
    // The product address in a reply starts with /api, but the test server is called without that
    // part.
    if (m.path == "/products") return "/products/viewer/" + object_name;
    return m.viewer + LastElement(object_name);
  }

  // Filled by SetUpTestSuite and released by TearDownTestSuite, so they are valid only while the
  // suite runs.
  static config::Config* cfg_;
  static support::TestApp* app_;
  static std::string* admin_;
  static std::string* editor_;
};
config::Config* CatalogueTest::cfg_ = nullptr;
support::TestApp* CatalogueTest::app_ = nullptr;
std::string* CatalogueTest::admin_ = nullptr;
std::string* CatalogueTest::editor_ = nullptr;

// Runs the same course for each member: a plain record with id 1, a pictured one with id 2 where
// there is a viewer, then the removal of both. The tables are not emptied between members, but
// each member has its own, so the ids start at 1 every time.
TEST_F(CatalogueTest, EveryMemberCreatesListsShowsServesAndDeletes) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.path);
    auto plain = Create(m, "Plain");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(Message(plain), m.word + " successfully created");
    EXPECT_TRUE(Data(plain).at(m.url).is_null());
    std::string keys;
    // Boost.JSON objects keep the order in which keys were inserted, so the joined text checks the
    // order of the reply's keys as well as their names.
    for (const auto& [key, value] : Data(plain)) keys += (keys.empty() ? "" : " ") + std::string(key);
    EXPECT_EQ(keys, m.keys);
    EXPECT_EQ(Data(plain).at("is_active"), true);
    if (m.approvable) {
      // A new record starts at status 1; approving moves it to 2 and rejecting to 3.
      EXPECT_EQ(Data(plain).at("status_id"), 1);
    }

    if (!m.viewer.empty()) {
      // The space in the file name is deliberate: it must be gone from the object name.
      auto pictured = Create(m, "Pictured", {"file", "Spring Sale.png", "png-bytes", "image/png"});
      ASSERT_EQ(pictured.status, 200) << pictured.body;
      const std::string path = S(Data(pictured).at(m.picture));
      // The whole path has to match, so banners give something like
      // banners/upload/2025/6/SpringSale_12.png. The number is put between the name and the
      // extension.
      EXPECT_TRUE(
          std::regex_match(path, std::regex(m.prefix + R"(/upload/\d{4}/\d{1,2}/SpringSale_\d{1,6}\.png)")))
          << path;
      // Most addresses carry only the last element, for example /banners/viewer/SpringSale_12.png
      // after the domain. The product address carries the whole object path.
      EXPECT_EQ(S(Data(pictured).at(m.url)),
                cfg_->app.domain + m.viewer + (m.path == "/products" ? path : LastElement(path)));
      auto served = app_->Get(ViewerPath(m, path));
      EXPECT_EQ(served.status, 200);
      EXPECT_EQ(served.body, "png-bytes");
      EXPECT_EQ(served.Header("Content-Type"), "image/png");
      EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");

      // Newest first, whatever the sort keys say.
      auto list = app_->Get(m.path + "?sort=asc&sortBy=id");
      ASSERT_EQ(list.status, 200) << list.body;
      EXPECT_EQ(Message(list), m.list_word + " list successfully retrieved");
      // The request asks for ascending ids, yet record 2 comes first.
      EXPECT_EQ(list.Json().at("data").at(0).at("id"), 2);
      EXPECT_EQ(list.Json().at("meta").at("count"), 2);

      ASSERT_EQ(Message(app_->Delete(m.path + "/2")), m.word + " successfully deleted");
      // A delete only marks the record: the row is still there with is_active false, which
      // PostgreSQL prints as "f".
      EXPECT_EQ(Column("SELECT is_active FROM " + m.table + " WHERE id = 2"), "f");
      if (m.path != "/products") {
        // These viewers find the object through an active record, so the picture stops being
        // served once its record is deleted.
        auto gone = app_->Get(ViewerPath(m, path));
        EXPECT_EQ(gone.status, 404);
        EXPECT_EQ(gone.Json().at("error"), true);
      }
    }
    auto shown = app_->Get(m.path + "/1");
    EXPECT_EQ(Message(shown), m.word + " successfully retrieved");
    ASSERT_EQ(app_->Delete(m.path + "/1").status, 200);
    EXPECT_EQ(app_->Delete(m.path + "/99").status, 200);  // a missing id is no error
    auto missing = app_->Get(m.path + "/1");
    // A record that is deleted or was never there is reported with status 500 and this message,
    // not with a 404. Clients of these routes see the same for a failed read-back after an update.
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(Message(missing), "record not found");
    // Both records still exist as inactive rows, so an empty list shows that lists leave such rows
    // out.
    EXPECT_EQ(app_->Get(m.path).Json().at("data").as_array().size(), 0u);
  }
}

// Takes one record through approve, reject, comment and a reject without reason, compares the
// history, then sends refused calls and checks that neither the history nor the status has moved.
TEST_F(CatalogueTest, AdministratorsApproveRejectAndCommentWithHistory) {
  for (const Member& m : Members()) {
    if (!m.approvable) continue;
    SCOPED_TRACE(m.path);
    // Empties the shared approval_histories table for each member; without it the count of 4 below
    // would hold for the first member only.
    SetUp();
    ASSERT_EQ(Create(m, "Spring").status, 200);

    auto approved = Put(m.path + "/1/approve", json::object{}, *admin_);
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(Message(approved), m.word + " successfully approved");
    EXPECT_EQ(Data(approved).at("status_id"), 2);
    auto rejected = Put(m.path + "/1/reject", json::object{{"message", "blurry"}}, *admin_);
    EXPECT_EQ(Message(rejected), m.word + " successfully rejected");
    EXPECT_EQ(Data(rejected).at("status_id"), 3);
    auto commented = Put(m.path + "/1/comment", json::object{{"message", "better now"}}, *admin_);
    EXPECT_EQ(Message(commented), "Komentar berhasil disimpan");
    EXPECT_EQ(Data(commented).at("status_id"), 3);  // a comment changes nothing
    // A reject body that does not parse is no reason.
    EXPECT_EQ(app_->Put(m.path + "/1/reject", json::string("x"), {{"Authorization", *admin_}}).status, 200);

    auto history = app_->Get("/approval-histories/" + m.module_type + "/1");
    ASSERT_EQ(history.status, 200) << history.body;
    std::vector<std::string> acts;
    // Kept in a variable because the loop walks an array inside it; a temporary would be destroyed
    // before the first step.
    const json::value rows = history.Json();
    // Each act becomes "action:status:message", with "null" for a missing part, such as
    // "approve:2:null".
    for (const auto& row : rows.at("data").as_array())
      acts.push_back(S(row.at("action")) + ":" + S(row.at("status_id")) + ":" + S(row.at("message")));
    // Newest first. The last reject had no usable body, so its message is null, and a comment
    // records no status because it sets none.
    EXPECT_EQ(acts, (std::vector<std::string>{"reject:3:null", "comment:null:better now", "reject:3:blurry",
                                              "approve:2:null"}));

    // Refusals: no token, a caller who is no administrator, a token naming nobody, a bad comment.
    const struct {
      std::string act, token;
      json::value body;
      // A missing token or a malformed comment is answered with 200 and success false, while a
      // caller who lacks the role or is unknown gets 500. A client therefore cannot go by the HTTP
      // status alone.
      int status;
      std::string message;
    } refusals[] = {
        {"approve", "", json::object{}, 200, "Unauthorized: token not found"},
        {"reject", "", json::object{}, 200, "Unauthorized: token not found"},
        {"comment", "", json::object{{"message", "x"}}, 200, "Unauthorized"},
        {"comment", *admin_, json::array{}, 200, "Invalid request"},
        {"approve", *editor_, json::object{}, 500, "unauthorized: only admin can approve"},
        {"reject", *editor_, json::object{}, 500, "unauthorized: only admin can reject"},
        {"comment", *editor_, json::object{{"message", "x"}}, 500, "only admin can comment"},
        {"approve", "Bearer forged.token.value", json::object{}, 500, "unauthorized: user not found"},
        {"comment", "Bearer forged.token.value", json::object{{"message", "x"}}, 500, "unauthorized"},
    };
    for (const auto& r : refusals) {
      // The record is left at status 3 before this loop, so an approve that slipped through would
      // show in the checks after it.
      auto reply = Put(m.path + "/1/" + r.act, r.body, r.token);
      EXPECT_EQ(reply.status, r.status) << r.act << " " << reply.body;
      EXPECT_EQ(reply.Json().at("success"), false);
      EXPECT_EQ(Message(reply), r.message);
    }
    // Still the four acts from above: a refused call leaves no history row.
    EXPECT_EQ(Count("SELECT count(*) FROM approval_histories"), 4);
    EXPECT_EQ(Data(app_->Get(m.path + "/1")).at("status_id"), 3);

    // Kept as the acts are written: the status change and the history row come before the
    // read-back, so an id that does not exist still gets its history row.
    auto ghost = Put(m.path + "/77/approve", json::object{}, *admin_);
    // The failed reply comes from reading the record back, after the history row was written, so
    // the error does not mean that nothing was stored.
    EXPECT_EQ(ghost.status, 500);
    EXPECT_EQ(Message(ghost), "record not found");
    EXPECT_EQ(Count("SELECT count(*) FROM approval_histories WHERE module_id = 77"), 1);
  }
}

// Covers bad input on create and on update, then the names given to stored files. The refusals
// share one empty database, so a single sum at the end proves that none of them left a record.
TEST_F(CatalogueTest, FormInputIsRefusedBeforeAnythingIsStored) {
  const Member& banners = Members()[0];
  // Not a multipart form, no title, an unreadable parent id: refusals with status 200.
  const struct {
    // Holds the reply itself: the requests are sent while the table below is being built, from top
    // to bottom, and the loop afterwards only compares.
    HttpReply reply;
    std::string message;
  } refusals[] = {
      {app_->Post("/banners", json::object{{"title", "x"}}), "Failed to parse form data"},
      {Form("POST", "/banners", {{"description", "", "d"}, {"file", "a.png", "bytes", "image/png"}}),
       "Title is required"},
      {Form("POST", "/banners", {{"title", "", ""}}), "Title is required"},
      {Form("POST", "/sales-agents", {{"job_title", "", "seller"}}), "Name is required"},
      {Form("POST", "/gallery-files", {{"gallery_id", "", "abc"}, {"file", "a.png", "b", "image/png"}}),
       "Invalid gallery_id"},
      {Form("POST", "/gallery-files", {{"title", "", "no parent"}}), "Invalid gallery_id"},
      {Form("POST", "/gallery-files", {{"gallery_id", "", "-3"}}), "Invalid gallery_id"},
      {Form("POST", "/product-specifications", {{"file", "a.png", "b", "image/png"}}), "Invalid product_id"},
      {Form("POST", "/product-specifications", {{"product_id", "", "7"}}), "Title is required"},
      {Form("POST", "/products", {{"title", "", "Car"}, {"colors", "", "red"}}), "Invalid colors format"},
      {Form("POST", "/products", {{"colors", "", "[1]"}}), "Invalid colors format"},
      {Form("PUT", "/gallery-files/1", {{"gallery_id", "", "x"}}), "Invalid gallery_id"},
      {app_->Put("/banners/1", json::object{{"title", "x"}}), "Failed to parse form data"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.reply.status, 200) << r.reply.body;
    EXPECT_EQ(r.reply.Json().at("success"), false);
    // The code in the body repeats the HTTP status, so success is the one field that marks the
    // refusal.
    EXPECT_EQ(r.reply.Json().at("code"), 200);
    EXPECT_EQ(Message(r.reply), r.message);
  }
  // Adds up the five tables that were written to, so one stray row in any of them breaks the zero.
  EXPECT_EQ(Count("SELECT (SELECT count(*) FROM banners) + (SELECT count(*) FROM sales_agents) + "
                  "(SELECT count(*) FROM gallery_files) + (SELECT count(*) FROM product_specifications) + "
                  "(SELECT count(*) FROM products)"),
            0);
  // Galleries are created from JSON, with the standard validation.
  auto untitled = app_->Post("/galleries", json::object{{"description", "no title"}});
  // JSON input is refused with 422, unlike the form refusals above with their 200, and the message
  // is an object keyed by the field name.
  EXPECT_EQ(untitled.status, 422);
  EXPECT_EQ(json::serialize(untitled.Json().at("messages")), R"([{"Title":"Title is a required field"}])");

  // A file without extension is kept without one and served as plain bytes.
  auto bare = Create(banners, "Bare", {"file", "photo", "raw-bytes", "image/png"});
  ASSERT_EQ(bare.status, 200) << bare.body;
  const std::string path = S(Data(bare).at("thumbnail_path"));
  // With no extension the path ends in the number, as in photo_12.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(banners/upload/\d{4}/\d{1,2}/photo_\d{1,6})"))) << path;
  auto served = app_->Get("/banners/viewer/" + LastElement(path));
  EXPECT_EQ(served.body, "raw-bytes");
  // The upload declared image/png, but that type is not used when the object is served.
  EXPECT_EQ(served.Header("Content-Type"), "application/octet-stream");

  // A file name that is a path only gives its last element; the address is percent-encoded.
  auto odd = Create(banners, "Odd", {"file", "..\\..\\x/ev il#1.png", "odd-bytes", "image/png"});
  // The name is ..\..\x/ev il#1.png. Its last element is "ev il#1.png"; the space is dropped and
  // the number goes before the extension, which gives evil#1_12.png for a number of 12.
  const std::string odd_path = S(Data(odd).at("thumbnail_path"));
  EXPECT_TRUE(std::regex_match(odd_path, std::regex(R"(banners/upload/\d{4}/\d{1,2}/evil#1_\d{1,6}\.png)")))
      << odd_path;
  // A bare # would start the fragment of the address and cut off the rest of the name, so it has
  // to appear as %23.
  const std::string url = S(Data(odd).at("thumbnail_url"));
  EXPECT_NE(url.find("/banners/viewer/evil%231_"), std::string::npos) << url;
  // Fetches the address just as the reply gave it, less the domain, so encoding and decoding are
  // tested together.
  EXPECT_EQ(app_->Get(url.substr(cfg_->app.domain.size())).body, "odd-bytes");
}

// An update writes the fields it was given and then reads the record back through the same lookup
// as a normal read. The errors expected here follow from that second step.
TEST_F(CatalogueTest, UpdatesWriteTheFieldsGivenAndReadTheRecordBack) {
  const Member& banners = Members()[0];
  ASSERT_EQ(Create(banners, "Spring", {"file", "a.png", "a-bytes", "image/png"}).status, 200);
  // The stored path is kept to show later that a new file replaces it and an update without a file
  // does not.
  const std::string before = Column("SELECT thumbnail_path FROM banners WHERE id = 1");
  auto updated = Form("PUT", "/banners/1", {{"position", "", "top"}, {"title", "", ""}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Message(updated), "Banner successfully updated");
  EXPECT_EQ(Data(updated).at("title"), "Spring");  // an empty value is no change
  EXPECT_EQ(Data(updated).at("position"), "top");
  EXPECT_EQ(S(Data(updated).at("thumbnail_path")), before);
  auto replaced = Form("PUT", "/banners/1", {{"file", "b.png", "b-bytes", "image/png"}});
  // A new upload gets a new object name, so the path must differ.
  EXPECT_NE(S(Data(replaced).at("thumbnail_path")), before);
  // The record no longer names the old object, so the viewer does not find it any more.
  EXPECT_EQ(app_->Get("/banners/viewer/" + LastElement(before)).status, 404);

  // Kept as written: an update that deactivates is stored, then the read-back finds nothing.
  auto hidden = Form("PUT", "/banners/1", {{"is_active", "", "false"}});
  EXPECT_EQ(hidden.status, 500);
  EXPECT_EQ(Message(hidden), "record not found");
  // The column proves that the write took place although the reply was an error.
  EXPECT_EQ(Column("SELECT is_active FROM banners WHERE id = 1"), "f");
  // "1" is read as true, and the update reaches the inactive record and brings it back.
  EXPECT_EQ(Data(Form("PUT", "/banners/1", {{"is_active", "", "1"}})).at("is_active"), true);
  auto missing = Form("PUT", "/banners/9", {{"title", "", "x"}});
  EXPECT_EQ(Message(missing), "record not found");
  // The text is the one Go's strconv package gives for such input, and it is expected word for
  // word.
  EXPECT_EQ(Message(Form("PUT", "/banners/abc", {{"title", "", "x"}})),
            "strconv.ParseUint: parsing \"abc\": invalid syntax");

  // JSON updates: galleries, promotions and specifications.
  ASSERT_EQ(app_->Post("/galleries", json::object{{"title", "Album"}, {"thumbnail_path", "x/y.png"}}).status,
            200);
  // An empty title is no change in JSON either, the same rule as for forms.
  auto gallery = app_->Put("/galleries/1", json::object{{"description", "summer"}, {"title", ""}});
  EXPECT_EQ(Message(gallery), "Gallery successfully updated");
  EXPECT_EQ(Data(gallery).at("title"), "Album");
  EXPECT_EQ(Data(gallery).at("description"), "summer");
  // The gallery address keeps the whole stored path, x/y.png, where other members keep only its
  // last element.
  EXPECT_EQ(S(Data(gallery).at("thumbnail_url")), cfg_->app.domain + "/galleries/thumbnail/viewer/x/y.png");

  // An id of 0 is accepted when creating, while "-3", "abc" and a missing id are refused in the
  // test above.
  ASSERT_EQ(Form("POST", "/gallery-files", {{"gallery_id", "", "0"}, {"title", "", "first"}}).status, 200);
  auto file = Form("PUT", "/gallery-files/1", {{"gallery_id", "", "0"}, {"title", "", "renamed"}});
  EXPECT_EQ(Data(file).at("gallery_id"), 0);  // an id of 0 is no change
  EXPECT_EQ(Data(file).at("title"), "renamed");
  // "0" is read as false, so this hides the record and the read-back fails as it does for banners.
  EXPECT_EQ(Message(Form("PUT", "/gallery-files/1", {{"is_active", "", "0"}})), "record not found");
}

// A viewer turns a name from the address into an object in the store. These cases check that a
// name cannot work as a search pattern, that a record cannot point to an object of another member,
// and that a path cannot climb out of its prefix.
TEST_F(CatalogueTest, ViewersServeOnlyTheirOwnObjects) {
  ASSERT_EQ(Create(Members()[0], "Spring", {"file", "Spring Sale.png", "banner-bytes", "image/png"}).status,
            200);
  const std::string banner = Column("SELECT thumbnail_path FROM banners WHERE id = 1");
  // The offsets below count on this form: "Spring" is 6 characters and "SpringSale" is 10.
  const std::string name = LastElement(banner);  // SpringSale_<n>.png
  ASSERT_EQ(Create(Members()[2], "Promo", {"file", "p.png", "promo-bytes", "image/png"}).status, 200);
  EXPECT_EQ(app_->Get("/banners/viewer/" + name).body, "banner-bytes");

  // Pattern characters match only themselves; a name must be a whole last element.
  for (const std::string& asked :
       {std::string("%25"), std::string("_"), std::string("%25.png"), "Spring%25" + name.substr(6),
        "SpringSal_" + name.substr(10), name.substr(1), std::string("%2E%2E"), std::string("%2E")}) {
    // Decoded, %25 is the percent sign. In an SQL LIKE pattern "Spring%Sale_12.png" would match
    // the stored name, as would an underscore in place of the "e". The name without its first
    // letter tests a match on the ending, and the last two are ".." and ".".
    auto reply = app_->Get("/banners/viewer/" + asked);
    EXPECT_EQ(reply.status, 404) << asked;
    EXPECT_EQ(S(reply.Json().at("msg")), "Banner file not found") << asked;
  }
  // A promotion whose path was written by hand to name the banner's object or a path leaving its
  // prefix serves nothing.
  ASSERT_EQ(app_->Put("/promotions/1", json::object{{"thumbnail_path", banner}}).status, 200);
  // The stored path ends in the very name asked for, so a match on the last element alone would
  // have served the banner.
  EXPECT_EQ(S(app_->Get("/promotions/viewer/" + name).Json().at("msg")), "Promotion file not found");
  ASSERT_EQ(app_->Put("/promotions/1", json::object{{"thumbnail_path", "promotions/../" + banner}}).status,
            200);
  auto escaped = app_->Get("/promotions/viewer/" + name);
  EXPECT_EQ(escaped.status, 404);
  // This path does begin with promotions/, so a check of the prefix alone would let it through.
  // The different message shows that it was refused for another reason than the path before.
  EXPECT_EQ(S(escaped.Json().at("msg")), "Promotion thumbnail path not found");
  EXPECT_EQ(app_->Get("/galleries/viewer/" + name).status, 404);  // galleries have no viewer

  // The products viewer takes a whole name, under products/ only.
  ASSERT_EQ(Create(Members()[6], "Car", {"file", "Car.png", "car-bytes", "image/png"}).status, 200);
  // The whole object name, since that is what the products viewer expects.
  const std::string car = Column("SELECT thumbnail_path FROM products WHERE id = 1");
  auto served = app_->Get("/products/viewer/" + car);
  EXPECT_EQ(served.body, "car-bytes");
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  for (const std::string& asked :
       {std::string(""), std::string("/"), banner, "products/../" + banner, "products/%2E%2E/" + banner,
        "products%2F..%2F" + banner, "products%2Fupload%2F" + car.substr(16),
        std::string("products/upload//x.png"), std::string("products"),
        std::string("%2E%2E/products/upload/x.png")}) {
    // An encoded slash is refused even when the decoded name is that of the real object:
    // "products/upload/" is 16 characters long, so the rest of the car's path is appended to the
    // encoded start.
    auto reply = app_->Get("/products/viewer/" + asked);
    EXPECT_EQ(reply.status, 400) << asked << " " << reply.body;
    EXPECT_EQ(S(reply.Json().at("msg")), "Invalid file path") << asked;
  }
  // A literal "../" the client does not clean up.
  const std::string raw =
      support::RawExchange(app_->Port(), "GET /products/viewer/products/../" + banner +
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The request line is sent byte for byte, so the dots reach the server, which must answer 400
  // here too.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw.substr(0, 200);
  // Well formed but not stored, so this is 404: 400 is for the shape of a name, 404 for a missing
  // object.
  auto missing = app_->Get("/products/viewer/products/upload/2025/6/Car_12.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(S(missing.Json().at("msg")), "Product file not found");
}

TEST_F(CatalogueTest, SalesAgentTypesAreJsonLists) {
  // The field arrives as text that must itself be a JSON list, and it comes back as a real list.
  auto agent =
      Form("POST", "/sales-agents", {{"name", "", "Ana"}, {"agent_type", "", R"(["sales","service"])"}});
  ASSERT_EQ(agent.status, 200) << agent.body;
  EXPECT_EQ(json::serialize(Data(agent).at("agent_type")), R"(["sales","service"])");
  auto plain = Form("POST", "/sales-agents", {{"name", "", "Budi"}, {"agent_type", "", "sales"}});
  // The bare word is not JSON. The create still succeeds, the reply shows null and the column
  // holds an empty text, not NULL.
  EXPECT_TRUE(Data(plain).at("agent_type").is_null());
  EXPECT_EQ(Column("SELECT agent_type FROM sales_agents WHERE id = 2"), "");

  auto found = app_->Get("/sales-agents?agent_type=sales");
  // The other agent was sent the word "sales" as well, but it was never stored, so one record
  // matches.
  ASSERT_EQ(found.Json().at("data").as_array().size(), 1u);
  EXPECT_EQ(found.Json().at("data").at(0).at("name"), "Ana");
  // The type filter respects case, while the name filter below ignores it and matches part of a
  // name: BUD finds Budi.
  EXPECT_EQ(app_->Get("/sales-agents?agent_type=SALES").Json().at("data").as_array().size(), 0u);
  EXPECT_EQ(app_->Get("/sales-agents?name=BUD").Json().at("data").at(0).at("name"), "Budi");

  // An update writes agent types only when they parse.
  auto kept = Form("PUT", "/sales-agents/1", {{"agent_type", "", "not json"}, {"job_title", "", "Lead"}});
  // The unreadable types are passed over and the job title of the same request is still written.
  EXPECT_EQ(json::serialize(Data(kept).at("agent_type")), R"(["sales","service"])");
  EXPECT_EQ(Data(kept).at("job_title"), "Lead");
  auto changed = Form("PUT", "/sales-agents/1", {{"agent_type", "", R"(["parts"])"}});
  EXPECT_EQ(json::serialize(Data(changed).at("agent_type")), R"(["parts"])");
}

TEST_F(CatalogueTest, ChildRecordsFilterByParent) {
  for (const auto& [gallery, title] : {std::pair{"5", "Front"}, {"5", "Back"}, {"6", "Side"}})
    ASSERT_EQ(Form("POST", "/gallery-files", {{"gallery_id", "", gallery}, {"title", "", title}}).status,
              200);
  // Returns the titles in the order of the reply, so the comparisons check order as well as
  // content.
  auto titles = [](const std::string& query) {
    std::vector<std::string> out;
    const json::value rows = app_->Get("/gallery-files" + query).Json();
    for (const auto& row : rows.at("data").as_array()) out.push_back(S(row.at("title")));
    return out;
  };
  // "Back" was created after "Front", and lists are newest first.
  EXPECT_EQ(titles("?gallery_id=5"), (std::vector<std::string>{"Back", "Front"}));
  // A parent id that cannot be read is ignored, so all three files come back instead of none or an
  // error.
  EXPECT_EQ(titles("?gallery_id=x"), (std::vector<std::string>{"Side", "Back", "Front"}));
  // Matches part of the title and ignores case.
  EXPECT_EQ(titles("?title=SID"), (std::vector<std::string>{"Side"}));

  auto spec = Form("POST", "/product-specifications", {{"product_id", "", "7"}, {"title", "", "Engine"}});
  ASSERT_EQ(spec.status, 200) << spec.body;
  EXPECT_EQ(Data(spec).at("product_id"), 7);
  auto named = app_->Put("/product-specifications/1", json::object{{"thumbnail_path", "any/text/here.png"}});
  // Only the last element of the stored text goes into the address, whatever path stands before
  // it.
  EXPECT_EQ(S(Data(named).at("thumbnail_url")), cfg_->app.domain + "/product-specifications/viewer/here.png");
  EXPECT_EQ(app_->Get("/product-specifications?product_id=7").Json().at("meta").at("count"), 1);
}

TEST_F(CatalogueTest, ProductColoursTakeTheirImagesInOrder) {
  // The three entries test separate rules: an image path sent by the client is not taken over, an
  // entry without a name is dropped, and a colour without an image stays.
  const std::string colors = R"([{"name":"Red","image_path":"ignored"},{"name":""},{"name":"Blue"}])";
  auto car = Form("POST", "/products",
                  {{"title", "", "Car"},
                   {"colors", "", colors},
                   {"file", "Car.png", "car", "image/png"},
                   {"color_images", "../paint/Deep Blue.jpg", "red-bytes", "image/jpeg"},
                   {"color_images", "second.png", "unused", "image/png"}});
  ASSERT_EQ(car.status, 200) << car.body;
  const json::array listed = Data(car).at("colors").as_array();
  // Images go with positions in the list as sent. The first belongs to Red, the second falls on
  // the unnamed entry and is dropped with it, and Blue in third place has none.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(0).at("name"), "Red");
  const std::string red = S(listed.at(0).at("image_path"));
  // Colour images have their own folder beside the product pictures, and "../paint/Deep Blue.jpg"
  // is reduced to DeepBlue like other file names.
  EXPECT_TRUE(std::regex_match(red, std::regex(R"(products/colors/\d{4}/\d{1,2}/DeepBlue_\d{1,6}\.jpg)")))
      << red;
  EXPECT_EQ(S(listed.at(0).at("image_url")), cfg_->app.domain + "/api/products/viewer/" + red);
  EXPECT_EQ(listed.at(1).at("name"), "Blue");
  EXPECT_TRUE(listed.at(1).at("image_path").is_null());
  EXPECT_TRUE(listed.at(1).at("image_url").is_null());
  EXPECT_EQ(app_->Get("/products/viewer/" + red).body, "red-bytes");
  // The column keeps name and image path only; the image address in the reply is built when the
  // record is read.
  EXPECT_EQ(Column("SELECT colors FROM products WHERE id = 1"),
            R"([{"name":"Red","image_path":")" + red + R"("},{"name":"Blue","image_path":null}])");

  // Only unnamed colours: kept as sent. No colours: empty text and null.
  auto unnamed =
      Form("POST", "/products", {{"title", "", "Van"}, {"colors", "", R"([{"name":"","image_path":"x"}])"}});
  // When dropping unnamed entries would leave nothing, the text sent is stored unchanged,
  // including its image path.
  EXPECT_EQ(Column("SELECT colors FROM products WHERE id = 2"), R"([{"name":"","image_path":"x"}])");
  auto bare = Form("POST", "/products", {{"title", "", "Bus"}});
  EXPECT_TRUE(Data(bare).at("colors").is_null());
  // The column holds an empty text while the reply shows null, so both forms of "no colours" have
  // to be handled by readers.
  EXPECT_EQ(Column("SELECT colors FROM products WHERE id = 3"), "");

  // An update names colours: each keeps the image stored for its name, in the stored format.
  auto renamed = Form("PUT", "/products/1", {{"colors", "", R"(["Blue","Red","Green",""])"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The new list decides the order and which colours remain. Red finds its image by name, Green is
  // new and has none, and the empty name is dropped.
  EXPECT_EQ(Column("SELECT colors FROM products WHERE id = 1"),
            R"([{"name":"Blue","image_path":null},{"name":"Red","image_path":")" + red +
                R"("},{"name":"Green","image_path":null}])");
  // Without colours, or with colours that do not parse, the stored ones stay.
  const std::string stored = Column("SELECT colors FROM products WHERE id = 1");
  ASSERT_EQ(Form("PUT", "/products/1", {{"price", "", "100"}}).status, 200);
  // The plain word is not JSON. An update passes over it with 200, while a create refuses the same
  // kind of value with "Invalid colors format".
  ASSERT_EQ(Form("PUT", "/products/1", {{"colors", "", "Red"}}).status, 200);
  EXPECT_EQ(Column("SELECT colors FROM products WHERE id = 1"), stored);
  // Names stored by earlier systems read as colours without image.
  support::Sql(*cfg_, R"(UPDATE products SET colors = '["Black"]' WHERE id = 3)");
  EXPECT_EQ(Data(app_->Get("/products/3")).at("colors").at(0).at("name"), "Black");
  // A filter that matches nothing gives an empty list and not an error.
  EXPECT_EQ(app_->Get("/products?variant=none").Json().at("data").as_array().size(), 0u);
}

TEST_F(CatalogueTest, AStoreThatCannotBeReachedLeavesTheRecordWithoutPicture) {
  config::Config offline = *cfg_;
  offline.minio.endpoint = "127.0.0.1:1";
  // A second application on the same database, differing only in the store's address, so what it
  // writes can be read and changed through the shared configuration.
  support::TestApp down(offline, {});
  auto created = support::MultipartRequest(
      down.Port(), "POST", "/banners", {{"title", "", "Offline"}, {"file", "a.png", "bytes", "image/png"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // The failed upload does not fail the request: the record is created, only without a picture.
  EXPECT_TRUE(Data(created).at("thumbnail_path").is_null());
  // The path is written by hand so that the viewer finds a record and gets as far as asking the
  // store. The ids restart for each test, so the banner just created is number 1.
  support::Sql(*cfg_, "UPDATE banners SET thumbnail_path = 'banners/upload/2025/1/a_1.png' WHERE id = 1");
  auto viewer = down.Get("/banners/viewer/a_1.png");
  // A store that does not answer is 500, which keeps it apart from the 404 of a picture that does
  // not exist.
  EXPECT_EQ(viewer.status, 500);
  EXPECT_EQ(viewer.Json().at("error"), true);
}

}  // namespace
