// The served API description against the route table it is made from.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "platform/api/document.h"
#include "platform/api/routes.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;

// "METHOD /swagger/path" of every route the router holds (middleware left out).
std::set<std::string> RegisteredRoutes(const http::Router& router, const api::Document& doc) {
  std::set<std::string> out;
  const std::set<std::string> exempt(doc.Undocumented().begin(), doc.Undocumented().end());
  for (const std::string& line : router.RouteTable()) {
    const size_t tab = line.find('\t');
    const std::string method = line.substr(0, tab);
    const std::string path = line.substr(tab + 1);
    if (method == "USE" || exempt.contains(method + " " + path)) continue;
    out.insert(method + " " + api::SwaggerPath(path));
  }
  return out;
}

// "METHOD /path" of every operation a served document lists.
std::set<std::string> DocumentedRoutes(const json::object& document) {
  std::set<std::string> out;
  for (const auto& [path, item] : document.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      std::string upper(method);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.insert(upper + " " + std::string(path));
    }
  }
  return out;
}

TEST(ApiDocument, EveryRouteIsDocumentedAndEveryDocumentedRouteExists) {
  support::TestApp app(support::TestConfig(), {});
  const auto reply = app.Get("/swagger/doc.json");
  ASSERT_EQ(reply.status, 200);
  const json::object document = reply.Json().as_object();
  const std::set<std::string> routes = RegisteredRoutes(app.App().Router(), app.App().Document());
  const std::set<std::string> documented = DocumentedRoutes(document);
  EXPECT_EQ(routes, documented);
  EXPECT_TRUE(routes.contains("GET /provinces/{id}"));
  EXPECT_TRUE(routes.contains("PUT /user-levels/approval/{id}"));
}

// The comparison itself catches both kinds of drift.
TEST(ApiDocument, ARouteWithoutDocumentationOrADocumentedRouteWithoutHandlerIsSeen) {
  http::Router router;
  api::Document doc;
  api::Routes routes(router, doc);
  routes.MakeGroup("/things").Get("/:id", [](http::Ctx&) {});
  router.Get("/hidden", [](http::Ctx&) {});  // straight on the router: not documented
  doc.Add(api::Operation{.method = "DELETE", .path = "/ghost"});  // documented, never routed
  const std::set<std::string> registered = RegisteredRoutes(router, doc);
  const std::set<std::string> documented = DocumentedRoutes(json::parse(doc.Render()).as_object());
  std::vector<std::string> only_routed, only_documented;
  std::set_difference(registered.begin(), registered.end(), documented.begin(), documented.end(),
                      std::back_inserter(only_routed));
  std::set_difference(documented.begin(), documented.end(), registered.begin(), registered.end(),
                      std::back_inserter(only_documented));
  EXPECT_EQ(only_routed, std::vector<std::string>{"GET /hidden"});
  EXPECT_EQ(only_documented, std::vector<std::string>{"DELETE /ghost"});
}

// What the standard helpers put in the document for a resource.
TEST(ApiDocument, StandardRoutesCarryTheirRecords) {
  support::TestApp app(support::TestConfig(), {});
  const json::object doc = app.Get("/swagger/doc.json").Json().as_object();
  const json::object& paths = doc.at("paths").as_object();
  const json::object& list = paths.at("/feedbacks").at("get").as_object();
  const json::array& all_of = list.at("responses").at("200").at("schema").at("allOf").as_array();
  const json::object& props = all_of.at(1).at("properties").as_object();
  EXPECT_EQ(props.at("data").at("type"), "array");
  EXPECT_EQ(props.at("data").at("items").at("$ref"), "#/definitions/feedbacks.FeedbacksResponse");
  EXPECT_EQ(props.at("meta").at("$ref"), "#/definitions/Pagination");
  EXPECT_EQ(list.at("responses").at("200").at("description"), "Feedbacks list successfully retrieved");
  bool has_filter = false;
  for (const auto& p : list.at("parameters").as_array())
    has_filter = has_filter || (p.as_object().contains("name") && p.at("name") == "commentFromEmail");
  EXPECT_TRUE(has_filter);

  const json::object& create = paths.at("/provinces").at("post").as_object();
  EXPECT_EQ(json::serialize(create.at("security")), R"([{"Bearer":[]}])");  // staff only
  bool csrf = false, body = false;
  for (const auto& p : create.at("parameters").as_array()) {
    csrf = csrf || (p.as_object().contains("$ref") && p.at("$ref") == "#/parameters/CsrfToken");
    body = body || (p.as_object().contains("in") && p.at("in") == "body" &&
                    p.at("schema").at("$ref") == "#/definitions/provinces.ProvincesCreateRequest");
  }
  EXPECT_TRUE(csrf);
  EXPECT_TRUE(body);
  const json::object& info = paths.at("/users/info").at("get").as_object();
  // Public, reading the caller when a token is sent.
  EXPECT_EQ(json::serialize(info.at("security")), R"([{"Bearer":[]},{}])");
  EXPECT_TRUE(paths.at("/provinces").at("get").at("security").as_array().empty());
  const json::object& required = doc.at("definitions").at("provinces.ProvincesCreateRequest").as_object();
  EXPECT_EQ(json::serialize(required.at("required")), R"(["provName","locationId","status","timezone"])");
}

}  // namespace
