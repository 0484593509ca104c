// Client approval settings over HTTP and a real PostgreSQL. Nothing in the system sets the
// request's client id, so most tests serve the module on a router of their own behind a small
// middleware that takes the id from a test header; the full application is checked for what a
// request without a client id gets.
#include "modules/client_approval_settings/client_approval_settings.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <thread>

#include "platform/api/document.h"
#include "platform/api/response.h"
#include "platform/http/server.h"
#include "platform/middleware/session.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;
namespace cas = client_approval_settings;

// The middleware in SettingsServer reads this header and SettingsServer::Call sends it, so both
// sides share the one constant.
constexpr const char* kClientHeader = "X-Test-Client-Id";
// The tests expect this same text whether the id is absent or is not a UUID.
constexpr const char* kNoClient = "client id is required: the request names no client";

// Takes the first entry of the reply's "messages". A plain string comes back as it is; a
// validation reply holds an object there, which is serialized, so those expectations are written
// as JSON such as {"Field":"Field must be ..."}. A reply without the key makes at() throw, which
// fails the test.
std::string Message(const HttpReply& r) {
  const json::value body = r.Json();
  const json::value& m = body.at("messages").at(0);
  return m.is_string() ? std::string(m.as_string()) : json::serialize(m);
}
json::value Data(const HttpReply& r) { return r.Json().at("data"); }

// The module on its own router and server, behind a middleware that sets "client_id".
class SettingsServer {
 public:
  // The steps run in order: connect the database, install the client id middleware, add the
  // module's routes, and only then start listening, so that no request meets a half-built router.
  explicit SettingsServer(const config::Config& cfg)
      : cfg_(cfg),
        db_(cfg_, logging::Default(), 4),
        keycloak_(cfg_.keycloak),
        smtp_(cfg_.smtp),
        minio_(cfg_),
        ctx_({resource::Register<cas::ClientApprovalSettingsModule>()}, db_, logging::Default(),
             cfg_, keycloak_, smtp_, minio_, background_) {
    router_.SetErrorHandler(api::ErrorHandler);
    db_.Connect();
    // The header value is passed on unchecked, so a malformed id such as "not-a-uuid" reaches the
    // module's own check. Without the header the local stays unset, which is how a request that
    // names no client is produced.
    router_.Use([](http::Ctx& c) {
      if (c.HasHeader(kClientHeader)) c.SetLocal("client_id", std::string(c.Header(kClientHeader)));
      c.Next();
    });
    api::Routes routes(router_, document_);
    for (resource::Module* m : ctx_.BuildAll()) m->Routes(routes);
    // Built last, once the router has its routes. Port 0 lets the operating system pick a free
    // port, which Call reads back through Port().
    server_ = std::make_unique<http::Server>(http::ServerOptions{.name = "settings-test"}, router_);
    server_->Start("127.0.0.1:0");
  }
  // The HTTP server stops before the database, so requests still in progress are not left without
  // their connections.
  ~SettingsServer() {
    server_->Shutdown(std::chrono::seconds(2));
    db_.Shutdown();
  }

  // An empty client sends no header at all, rather than an empty one. The path is added to the
  // module's prefix, so "/" requests "/client-approval-settings/", and a call without a body sends
  // an empty JSON object.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& client,
                 const json::value& body = json::object{}) const {
    Headers headers;
    if (!client.empty()) headers.emplace_back(kClientHeader, client);
    return support::JsonRequest(server_->Port(), method, "/client-approval-settings" + path, body,
                                headers);
  }
  // Statement counter of this server's own database object, separate from the one inside the
  // TestApp. Comparing it before and after a request shows whether that request reached SQL.
  uint64_t Statements() const { return db_.Stats().statements; }
  // Gives direct access to the service of the module in this context, for rules that are tested
  // without HTTP. The reference is valid only while this server exists.
  cas::ClientApprovalSettingsService& Service() {
    return ctx_.Get<cas::ClientApprovalSettingsModule>().service;
  }

 private:
  // Declaration order matters here. Members are built from top to bottom, and ctx_ takes the
  // database, the clients and background_, so these must come before it. Destruction runs the
  // other way: server_ goes first and cfg_ last.
  config::Config cfg_;
  db::Database db_;
  identity::KeycloakConfig keycloak_;
  mail::SmtpConfig smtp_;
  storage::MinioStorage minio_;
  base::Executor background_{1, 1};
  resource::Context ctx_;
  http::Router router_;
  api::Document document_;
  std::unique_ptr<http::Server> server_;
};

// The configuration, application and settings server are shared by every test in the suite, and
// the tables are not emptied between tests. Each test therefore works on clients of its own, and
// checks on the whole table compare with a count taken earlier in the same test.
class ClientApprovalSettingsTest : public ::testing::Test {
 protected:
  // The order is fixed: the database is reset first, then TestApp creates the schema, and only
  // then does the settings server connect to it.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);  // migrates
    server_ = new SettingsServer(*cfg_);
  }
  // Releases the objects in the reverse order of their creation.
  static void TearDownTestSuite() {
    delete server_;
    delete app_;
    delete cfg_;
  }

  // A new client row.
  static std::string NewClient() {
    const std::string id = middleware::NewUuid();
    // The client row comes first because a settings row depends on it: deleting the client later
    // takes the settings row away too.
    support::Sql(*cfg_, "INSERT INTO clients (id, name) VALUES ('" + id + "', 'Client " +
                            id.substr(0, 8) + "')");
    return id;
  }
  static HttpReply Call(const std::string& method, const std::string& path,
                        const std::string& client, const json::value& body = json::object{}) {
    return server_->Call(method, path, client, body);
  }
  // One column of the client's row as text; "(none)" without a row, "(null)" for NULL.
  static std::string Column(const std::string& client, const std::string& column) {
    // A column name cannot be a bound parameter, so it is joined into the text and must be a
    // literal from the test; the client id is bound as $1. The cast to text gives PostgreSQL's own
    // forms, such as "true" for a boolean and "{5,5}" for an array.
    const db::Result r = app_->App().Database().Exec(
        "SELECT " + column + "::text FROM client_approval_settings WHERE client_id = $1",
        db::MakeParams(client));
    if (r.Rows() == 0) return "(none)";
    // A null pointer from Get means SQL NULL, which is kept apart from an empty array, shown as
    // "{}".
    return r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  // Counts the rows of all clients, so that a row added or removed for the wrong client also
  // shows.
  static int64_t Rows() {
    const db::Result r =
        app_->App().Database().Exec("SELECT count(*) FROM client_approval_settings");
    return std::strtoll(r.Get(0, 0), nullptr, 10);
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static SettingsServer* server_;
};
config::Config* ClientApprovalSettingsTest::cfg_ = nullptr;
support::TestApp* ClientApprovalSettingsTest::app_ = nullptr;
SettingsServer* ClientApprovalSettingsTest::server_ = nullptr;

// The default record is recognizable by id 0 and the year 1 timestamps. It is made up for the
// reply, and reading it must not insert a row.
TEST_F(ClientApprovalSettingsTest, AClientWithoutSettingsReadsTheDefaultRecord) {
  const std::string client = NewClient();
  const int64_t rows = Rows();
  auto r = Call("GET", "/", client);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Client approval settings successfully retrieved");
  // The whole object is compared, so an additional key, for example a defaultWorkflowId, would
  // fail here as well.
  EXPECT_EQ(
      Data(r),
      json::parse(
          R"({"id":0,"clientId":")" + client +
          R"(","requiresApproval":true,)"
          R"("autoPublishArticles":false,"approvalExemptUsers":[],"approvalExemptRoles":[],)"
          R"("approvalExemptCategories":[],"requireApprovalFor":[],"skipApprovalFor":[],)"
          R"("isActive":true,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"))
      << r.body;
  EXPECT_EQ(Rows(), rows);
}

// Follows one row through its life: create, refused second create, partial update, refused
// updates, and removal together with the client. Each stage relies on what the one before it left
// behind.
TEST_F(ClientApprovalSettingsTest, CreateOnceThenUpdateOnlyTheKeysTheBodyCarries) {
  const std::string client = NewClient();
  auto created = Call("POST", "/", client,
                      json::object{{"requiresApproval", true},
                                   {"approvalExemptUsers", json::array{3, 4}},
                                   {"approvalExemptRoles", json::array{5}},
                                   {"skipApprovalFor", json::array{"banner"}}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Message(created), "Client approval settings created successfully");
  // Copied into a named object because Data returns a temporary that is gone at the end of this
  // statement.
  const json::object stored = Data(created).as_object();
  EXPECT_GT(stored.at("id").as_int64(), 0);
  EXPECT_EQ(stored.at("clientId"), json::value(client));
  // An unset workflow is left out of the reply altogether, whereas a list that was never sent
  // appears as null, as checked below for approvalExemptCategories.
  EXPECT_FALSE(stored.contains("defaultWorkflowId"));
  EXPECT_EQ(stored.at("autoPublishArticles"), false);  // absent booleans are false
  EXPECT_EQ(stored.at("isActive"), false);
  EXPECT_EQ(stored.at("approvalExemptUsers"), json::parse("[3,4]"));
  // A stored list that was never set is null, unlike in the default record for a client without a
  // row, where it is [].
  EXPECT_TRUE(stored.at("approvalExemptCategories").is_null());
  EXPECT_EQ(stored.at("skipApprovalFor"), json::parse(R"(["banner"])"));
  EXPECT_EQ(Data(Call("GET", "/", client)), Data(created));

  // The second create sends false while the row holds true, so a column that still reads "true"
  // proves the refusal did not overwrite it.
  auto again = Call("POST", "/", client, json::object{{"requiresApproval", false}});
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(Message(again), "approval settings already exist for this client");
  EXPECT_EQ(Column(client, "requires_approval"), "true");

  // [] empties a list; a key left out (or null) keeps its column.
  auto updated = Call("PUT", "/", client,
                      json::object{{"approvalExemptUsers", json::array{}},
                                   {"autoPublishArticles", true},
                                   {"skipApprovalFor", nullptr}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Message(updated), "Client approval settings successfully updated");
  EXPECT_EQ(Data(updated).at("approvalExemptUsers"), json::array{});
  EXPECT_EQ(Data(updated).at("approvalExemptRoles"), json::parse("[5]"));
  EXPECT_EQ(Data(updated).at("skipApprovalFor"), json::parse(R"(["banner"])"));
  EXPECT_EQ(Data(updated).at("autoPublishArticles"), true);
  EXPECT_EQ(Data(updated).at("requiresApproval"), true);
  // The emptied list is stored as an empty array and not as NULL; the reply's [] alone is checked
  // above.
  EXPECT_EQ(Column(client, "approval_exempt_users"), "{}");
  EXPECT_EQ(Data(Call("GET", "/", client)), Data(updated));

  // The first element, 2, passes and the second, 0, is below the minimum of 1, so the error names
  // index 1.
  auto invalid = Call("PUT", "/", client, json::object{{"approvalExemptRoles", json::array{2, 0}}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(Message(invalid),
            R"({"ApprovalExemptRoles[1]":"ApprovalExemptRoles[1] must be 1 or greater"})");

  // This client exists but has no settings row. An update does not create one; it reports that the
  // settings are missing.
  auto missing = Call("PUT", "/", NewClient(), json::object{{"autoPublishArticles", true}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Message(missing), "approval settings not found for this client");

  // The row goes with its client.
  support::Sql(*cfg_, "DELETE FROM clients WHERE id = '" + client + "'");
  EXPECT_EQ(Column(client, "id"), "(none)");
}

// Runs the shortcut endpoints against one row and reads four columns after each call, so that a
// shortcut writing a column it should leave alone is noticed.
TEST_F(ClientApprovalSettingsTest, ShortcutsChangeOnlyTheirColumns) {
  const std::string client = NewClient();
  support::Sql(*cfg_, "INSERT INTO approval_workflows (name) VALUES ('Two steps')");
  // The highest id is taken as the workflow just inserted. It is kept as text for comparison with
  // Column and converted to an integer for request bodies.
  const std::string workflow(
      app_->App().Database().Exec("SELECT max(id)::text FROM approval_workflows").Get(0, 0));

  // Toggle, disable and default-workflow need a row; enable makes one.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/toggle-approval"}, {"PUT", "/default-workflow"}}) {
    // No body is given, so an empty object is sent. The reply is still the missing row error and
    // not a validation error.
    auto r = Call(method, path, client);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(Message(r), "approval settings not found for this client") << path;
  }
  // The handleAction is one of the accepted values, so the refusal comes from the missing row and
  // not from validation.
  auto none = Call("POST", "/disable-approval", client,
                   json::object{{"reason", "r"}, {"handleAction", "keep_pending"}});
  EXPECT_EQ(Message(none), "approval settings not found for this client");
  EXPECT_EQ(Column(client, "id"), "(none)");

  // One request together with the message and column texts expected after it. An empty workflow is
  // written "(null)", as Column reports it.
  struct Step {
    std::string method, path;
    json::object body;
    std::string message;
    std::string requires_approval, auto_publish, workflow, is_active;
  };
  // The steps build on each other and must stay in this order. The first enable creates the row as
  // active. Toggling changes only requires_approval; disabling also turns auto-publish on, and
  // enabling turns it off again. Leaving the workflow id out is not neutral: both default-workflow
  // and enable then set the column to NULL, as the fifth and last steps show.
  const std::vector<Step> steps = {
      {"POST",
       "/enable-approval",
       {{"defaultWorkflowId", std::stoi(workflow)}},
       "Approval system successfully enabled with smooth transition",
       "true",
       "false",
       workflow,
       "true"},
      {"POST",
       "/toggle-approval",
       {{"requiresApproval", false}},
       "Approval system successfully disabled with auto-publish",
       "false",
       "false",
       workflow,
       "true"},
      {"POST",
       "/toggle-approval",
       {{"requiresApproval", true}},
       "Approval system successfully enabled",
       "true",
       "false",
       workflow,
       "true"},
      {"POST",
       "/disable-approval",
       {{"reason", "holiday"}, {"handleAction", "auto_approve"}},
       "Approval system successfully disabled with auto-publish enabled",
       "false",
       "true",
       workflow,
       "true"},
      {"PUT",
       "/default-workflow",
       {},
       "Default workflow successfully set",
       "false",
       "true",
       "(null)",
       "true"},
      {"PUT",
       "/default-workflow",
       {{"workflowId", std::stoi(workflow)}},
       "Default workflow successfully set",
       "false",
       "true",
       workflow,
       "true"},
      {"POST",
       "/enable-approval",
       {},
       "Approval system successfully enabled with smooth transition",
       "true",
       "false",
       "(null)",
       "true"},
  };
  for (const Step& s : steps) {
    const std::string what = s.path + " " + json::serialize(s.body);
    auto r = Call(s.method, s.path, client, s.body);
    // Stops the test at the first failed step, because the expectations of later steps assume that
    // this one took effect.
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_EQ(Message(r), s.message) << what;
    EXPECT_EQ(Column(client, "requires_approval"), s.requires_approval) << what;
    EXPECT_EQ(Column(client, "auto_publish_articles"), s.auto_publish) << what;
    EXPECT_EQ(Column(client, "default_workflow_id"), s.workflow) << what;
    EXPECT_EQ(Column(client, "is_active"), s.is_active) << what;
  }

  // Refusals: a workflow that does not exist (the foreign key), a handleAction outside the list.
  auto unknown = Call("PUT", "/default-workflow", client, json::object{{"workflowId", 999999}});
  EXPECT_EQ(unknown.status, 500);
  // The database's refusal stays in the log; the reply carries a request id, no constraint name.
  EXPECT_EQ(Message(unknown).rfind("Internal Server Error (request id ", 0), 0u) << unknown.body;
  EXPECT_EQ(unknown.body.find("foreign key"), std::string::npos) << unknown.body;
  auto bad = Call("POST", "/disable-approval", client,
                  json::object{{"reason", "r"}, {"handleAction", "drop"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(
      Message(bad),
      R"({"HandleAction":"HandleAction must be one of [auto_approve keep_pending reset_to_draft]"})");
  // The last step left approval on and a successful disable would have turned it off, so "true"
  // shows that the rejected request changed nothing.
  EXPECT_EQ(Column(client, "requires_approval"), "true");
}

// Exemption lists behave as plain arrays: adding does not look for duplicates, and removing takes
// out every copy of the id.
TEST_F(ClientApprovalSettingsTest, ExemptionListsChangeInOneStatement) {
  const std::string client = NewClient();
  // Only requiresApproval is sent, so the exemption lists start unset; the first add has to work
  // on such a column too.
  ASSERT_EQ(Call("POST", "/", client, json::object{{"requiresApproval", true}}).status, 200);

  auto added = Call("POST", "/exempt-users/add/5", client);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(Message(added), "User successfully addd from approval exemption");
  // The second add of the same user is kept, giving {5,5}. The single remove below then clears
  // both copies and leaves an empty array, not NULL.
  Call("POST", "/exempt-users/add/5", client);
  EXPECT_EQ(Column(client, "approval_exempt_users"), "{5,5}");
  auto removed = Call("POST", "/exempt-users/remove/5", client);
  EXPECT_EQ(Message(removed), "User successfully removed from approval exemption");
  EXPECT_EQ(Column(client, "approval_exempt_users"), "{}");
  EXPECT_EQ(Message(Call("POST", "/exempt-roles/add/3", client)),
            "Role successfully addd from approval exemption");
  EXPECT_EQ(Message(Call("POST", "/exempt-categories/add/9", client)),
            "Category successfully addd from approval exemption");
  EXPECT_EQ(Column(client, "approval_exempt_roles"), "{3}");
  EXPECT_EQ(Column(client, "approval_exempt_categories"), "{9}");

  // The action first, then the id; an id that does not fit the column fails without a change.
  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"/exempt-users/Add/5", 400, "Invalid action. Use 'add' or 'remove'"},
      {"/exempt-users/Add/abc", 400, "Invalid action. Use 'add' or 'remove'"},
      {"/exempt-users/add/abc", 400, "Invalid user ID format"},
      {"/exempt-roles/remove/1.5", 400, "Invalid role ID format"},
      {"/exempt-categories/add/x", 400, "Invalid category ID format"},
      {"/exempt-users/add/-1", 500, "user ID out of range: -1"},
      {"/exempt-users/add/9999999999", 500, "user ID out of range: 9999999999"},
  };
  for (const auto& [path, status, message] : refusals) {
    auto r = Call("POST", path, client);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    EXPECT_EQ(Message(r), message) << path;
    EXPECT_EQ(r.Json().at("success"), false) << path;
  }
  EXPECT_EQ(Column(client, "approval_exempt_users"), "{}");
}

// Changes to the same row arrive at the same time from 24 threads. If an add read the list and
// wrote it back in separate unguarded steps, two adds could start from the same list and one user
// would be lost.
TEST_F(ClientApprovalSettingsTest, ConcurrentChangesOfOneClientAllStay) {
  const std::string client = NewClient();
  ASSERT_EQ(Call("POST", "/", client, json::object{{"requiresApproval", true}}).status, 200);
  // Sixteen exemption adds for different users, beside updates of other columns of the row.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates; no lock is needed.
  std::vector<int> statuses(24, 0);
  // The index is captured by value because the loop variable moves on while the threads run. The
  // rest is captured by reference, which holds because all threads are joined before those locals
  // go away.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = Call("POST", "/exempt-users/add/" + std::to_string(100 + i), client).status;
    });
  // Odd indexes (17, 19, 21, 23) switch approval off; even ones (16, 18, 20, 22) each replace the
  // role list with their own number.
  for (int i = 16; i < 24; ++i)
    threads.emplace_back([&, i] {
      statuses[i] =
          i % 2
              ? Call("POST", "/toggle-approval", client, json::object{{"requiresApproval", false}})
                    .status
              : Call("PUT", "/", client, json::object{{"approvalExemptRoles", json::array{i}}})
                    .status;
    });
  // The statuses may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  auto r = Call("GET", "/", client);
  std::vector<int64_t> users;
  const json::value data = Data(r);
  for (const auto& v : data.at("approvalExemptUsers").as_array()) users.push_back(v.as_int64());
  // The adds land in an unpredictable order, so the ids are sorted before they are compared with
  // 100 to 115.
  std::sort(users.begin(), users.end());
  std::vector<int64_t> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(100 + i);
  EXPECT_EQ(users, expected);
  // All the toggles write false and the other requests do not send this key, so the result is the
  // same in any order.
  EXPECT_EQ(Data(r).at("requiresApproval"), false);
  // Each update replaces the whole role list with a single role. Which one remains depends on
  // timing, so only the length is checked.
  EXPECT_EQ(Data(r).at("approvalExemptRoles").as_array().size(), 1u);
}

// Requests without a usable client id fall into two groups: those refused before any SQL, and
// those that answer 200 but must leave every row as it was.
TEST_F(ClientApprovalSettingsTest, WithoutAClientIdOnlyDeleteAndExemptionsRunAndChangeNothing) {
  const std::string client = NewClient();
  // User 5 is on the list so that "/exempt-users/remove/5" below would visibly change this
  // client's row if it were applied to it by mistake.
  ASSERT_EQ(Call("POST", "/", client, json::object{{"approvalExemptUsers", json::array{5}}}).status,
            200);
  // The row count and the full record are taken before the requests and compared after them. The
  // count shows a deleted or added row, the record an altered one.
  const int64_t rows = Rows();
  const json::value before = Data(Call("GET", "/", client));

  const std::vector<std::tuple<std::string, std::string, json::object>> refused = {
      {"POST", "/", {}},
      {"GET", "/", {}},
      {"PUT", "/", {{"autoPublishArticles", true}}},
      {"POST", "/toggle-approval", {{"requiresApproval", false}}},
      {"POST", "/enable-approval", {}},
      {"POST", "/disable-approval", {{"reason", "r"}, {"handleAction", "keep_pending"}}},
      {"PUT", "/default-workflow", {}},
  };
  const std::vector<std::tuple<std::string, std::string, json::object>> succeed = {
      {"DELETE", "/", {}},
      {"POST", "/exempt-users/remove/5", {}},
      {"POST", "/exempt-roles/add/5", {}},
  };
  // On the module's own router (no header, or a value that is not a UUID), and through the whole
  // application, where nothing sets a client id at all.
  for (const std::string& header : {std::string(), std::string("not-a-uuid")}) {
    for (const auto& [method, path, body] : refused) {
      // Read again before each request, so that an increase points to that request. This relies on
      // the requests being sent one after another.
      const uint64_t statements = server_->Statements();
      auto r = Call(method, path, header, body);
      EXPECT_EQ(r.status, 500) << method << " " << path;
      EXPECT_EQ(Message(r), kNoClient) << method << " " << path;
      EXPECT_EQ(server_->Statements(), statements)
          << method << " " << path << " reached the database";
    }
    for (const auto& [method, path, body] : succeed) {
      auto r = Call(method, path, header, body);
      EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    }
  }
  for (const auto& [method, path, body] : refused) {
    // The full application has its own database object, so its counter is used here and not that
    // of the settings server.
    const uint64_t statements = app_->App().Database().Stats().statements;
    auto r = support::JsonRequest(app_->Port(), method, "/client-approval-settings" + path, body);
    EXPECT_EQ(r.status, 500) << method << " " << path;
    EXPECT_EQ(Message(r), kNoClient) << method << " " << path;
    EXPECT_EQ(app_->App().Database().Stats().statements, statements) << method << " " << path;
  }
  for (const auto& [method, path, body] : succeed) {
    auto r = support::JsonRequest(app_->Port(), method, "/client-approval-settings" + path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  }
  // Uses the path without the trailing slash, which must reach the same handler.
  EXPECT_EQ(Message(app_->Delete("/client-approval-settings")),
            "Client approval settings successfully deleted");
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(Data(Call("GET", "/", client)), before);

  // With the client named, delete removes its row.
  auto deleted = Call("DELETE", "/", client);
  // The message is the same as for a delete that matched nothing, so only the column check below
  // proves that the row is gone.
  EXPECT_EQ(Message(deleted), "Client approval settings successfully deleted");
  EXPECT_EQ(Column(client, "id"), "(none)");
}

// Calls the service directly to test the decision for combinations of user, level, category and
// type. HTTP is used only to set up and change the settings.
TEST_F(ClientApprovalSettingsTest, DecisionRuleFollowsTheActiveSettings) {
  const std::string client = NewClient();
  cas::ClientApprovalSettingsService& service = server_->Service();
  EXPECT_TRUE(service.CheckIfApprovalRequired(client, 7, 3, 9, "article").required);  // no row
  // isActive has to be sent, because a create without it stores false and the exemptions would
  // then be ignored. "banner" is put on both type lists on purpose, to show which one wins.
  ASSERT_EQ(Call("POST", "/", client,
                 json::object{{"requiresApproval", true},
                              {"isActive", true},
                              {"approvalExemptUsers", json::array{7}},
                              {"approvalExemptRoles", json::array{3}},
                              {"approvalExemptCategories", json::array{9}},
                              {"requireApprovalFor", json::array{"banner"}},
                              {"skipApprovalFor", json::array{"banner"}}})
                .status,
            200);
  // User 7, level 3 and category 9 are each enough alone to lift approval; the level is matched
  // against approvalExemptRoles. "banner" is on both lists and needs no approval, so skipping
  // wins. "Banner" matches neither because case counts, and falls back to requiresApproval, as
  // "article" does.
  const std::vector<std::tuple<int64_t, int64_t, int64_t, std::string, bool>> cases = {
      {1, 1, 1, "article", true},  {7, 1, 1, "article", false}, {1, 3, 1, "article", false},
      {1, 1, 9, "article", false}, {1, 1, 1, "banner", false},  {1, 1, 1, "Banner", true},
  };
  for (const auto& [user, level, category, type, required] : cases) {
    const cas::ApprovalDecision d =
        service.CheckIfApprovalRequired(client, user, level, category, type);
    EXPECT_EQ(d.required, required) << user << " " << level << " " << category << " " << type;
    EXPECT_TRUE(d.error.empty());
  }
  // User 1, level 1 and category 1 are on no exemption list, so the answer turns to false only
  // because approval is switched off.
  Call("POST", "/toggle-approval", client, json::object{{"requiresApproval", false}});
  EXPECT_FALSE(service.CheckIfApprovalRequired(client, 1, 1, 1, "article").required);
  // requiresApproval is still false in the row, yet the answer returns to true: an inactive row is
  // treated like a missing one, and the default requires approval.
  Call("PUT", "/", client, json::object{{"isActive", false}});
  EXPECT_TRUE(service.CheckIfApprovalRequired(client, 1, 1, 1, "article")
                  .required);  // inactive: no settings
}

}  // namespace
