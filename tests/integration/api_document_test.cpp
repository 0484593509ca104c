// The served API description against the route table it is made from.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/document.h"
#include "platform/api/routes.h"
#include "platform/records/record.h"
#include "support/http_client.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;

// "METHOD /swagger/path" of every route the router holds (middleware left out).
std::set<std::string> RegisteredRoutes(const http::Router& router, const api::Document& doc) {
  std::set<std::string> out;
  // Exemptions are compared in the router's own path spelling, before SwaggerPath() rewrites the
  // path, so an entry has to read like the route table does, with ":id" rather than "{id}".
  const std::set<std::string> exempt(doc.Undocumented().begin(), doc.Undocumented().end());
  for (const std::string& line : router.RouteTable()) {
    // A table line is the method, a tab and the path: "GET\t/things/:id" splits into "GET" and
    // "/things/:id", and goes into the set as "GET /things/{id}".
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
      // The document writes methods in lower case and the route table in upper case, so they are
      // raised here to make the two sets comparable. The cast to unsigned char matters because
      // toupper() is undefined for negative char values.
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
  // A named copy rather than a reference, because the parsed reply is a temporary that is gone
  // after this statement.
  const json::object document = reply.Json().as_object();
  const std::set<std::string> routes = RegisteredRoutes(app.App().Router(), app.App().Document());
  const std::set<std::string> documented = DocumentedRoutes(document);
  // Set equality covers both directions at once: a route missing from the document and a
  // documented path without a route both make the sets differ.
  EXPECT_EQ(routes, documented);
  // Two empty sets would also be equal, so two known routes are looked for by name. They also pin
  // the "{id}" spelling of path parameters.
  EXPECT_TRUE(routes.contains("GET /provinces/{id}"));
  EXPECT_TRUE(routes.contains("PUT /user-levels/approval/{id}"));
}

// A client generator needs a title, a version and one distinct name per operation.
TEST(ApiDocument, EveryOperationHasItsOwnName) {
  support::TestApp app(support::TestConfig(), {});
  const json::object document = app.Get("/swagger/doc.json").Json().as_object();
  EXPECT_FALSE(document.at("info").at("title").as_string().empty());
  EXPECT_FALSE(document.at("info").at("version").as_string().empty());
  std::set<std::string> names;
  // Operations are counted apart from their names. The set swallows duplicates, so two operations
  // sharing a name leave names.size() below this count.
  size_t operations = 0;
  for (const auto& [path, item] : document.at("paths").as_object())
    for (const auto& [method, op] : item.as_object()) {
      ++operations;
      // Asserted rather than expected, since at("operationId") on the following line throws when
      // the key is missing.
      ASSERT_TRUE(op.as_object().contains("operationId")) << method << " " << path;
      names.insert(std::string(op.at("operationId").as_string()));
    }
  EXPECT_EQ(names.size(), operations);
  // The naming scheme is fixed by two samples: the method comes first, the path segments follow in
  // camel case, and a path parameter turns into "ById".
  EXPECT_TRUE(names.contains("putUserLevelsApprovalById"));
  EXPECT_TRUE(names.contains("getProvinces"));
}

// The comparison itself catches both kinds of drift.
TEST(ApiDocument, ARouteWithoutDocumentationOrADocumentedRouteWithoutHandlerIsSeen) {
  // No server runs here. The router and the document are filled by hand so that the outcome of the
  // comparison is known in advance.
  http::Router router;
  api::Document doc;
  api::Routes routes(router, doc);
  // Registered through api::Routes, which was given both objects, so "GET /things/{id}" appears in
  // both sets and drops out of both differences below.
  routes.MakeGroup("/things").Get("/:id", [](http::Ctx&) {});
  router.Get("/hidden", [](http::Ctx&) {});  // straight on the router: not documented
  doc.Add(api::Operation{.method = "DELETE", .path = "/ghost"});  // documented, never routed
  const std::set<std::string> registered = RegisteredRoutes(router, doc);
  const std::set<std::string> documented = DocumentedRoutes(json::parse(doc.Render()).as_object());
  std::vector<std::string> only_routed, only_documented;
  // set_difference() needs sorted input, which iterating a std::set provides. The first call keeps
  // what is routed but not documented, the second the reverse.
  std::set_difference(registered.begin(), registered.end(), documented.begin(), documented.end(),
                      std::back_inserter(only_routed));
  std::set_difference(documented.begin(), documented.end(), registered.begin(), registered.end(),
                      std::back_inserter(only_documented));
  // Comparing with a one-element vector also proves that the documented route "/things/:id" is not
  // reported as drift.
  EXPECT_EQ(only_routed, std::vector<std::string>{"GET /hidden"});
  EXPECT_EQ(only_documented, std::vector<std::string>{"DELETE /ghost"});
}

// What the standard helpers put in the document for a resource.
TEST(ApiDocument, StandardRoutesCarryTheirRecords) {
  support::TestApp app(support::TestConfig(), {});
  const json::object doc = app.Get("/swagger/doc.json").Json().as_object();
  const json::object& paths = doc.at("paths").as_object();
  const json::object& list = paths.at("/feedbacks").at("get").as_object();
  // The list reply is described as an allOf. Its second element, index 1, holds the properties
  // that belong to this resource: the type of the data items and the paging meta.
  const json::array& all_of = list.at("responses").at("200").at("schema").at("allOf").as_array();
  const json::object& props = all_of.at(1).at("properties").as_object();
  EXPECT_EQ(props.at("data").at("type"), "array");
  EXPECT_EQ(props.at("data").at("items").at("$ref"), "#/definitions/feedbacks.FeedbacksResponse");
  EXPECT_EQ(props.at("meta").at("$ref"), "#/definitions/Pagination");
  EXPECT_EQ(list.at("responses").at("200").at("description"), "Feedbacks list successfully retrieved");
  // Parameters may be bare "$ref" entries without a name, as the CSRF one below is, so the
  // presence of a key is tested before at() reads it.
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
  // An empty security list asks for no credentials, unlike the list above, where the empty object
  // is one alternative beside the bearer token.
  EXPECT_TRUE(paths.at("/provinces").at("get").at("security").as_array().empty());
  const json::object& required = doc.at("definitions").at("provinces.ProvincesCreateRequest").as_object();
  // The comparison is on serialized text, so the order of the required fields counts as well as
  // their names.
  EXPECT_EQ(json::serialize(required.at("required")), R"(["provName","locationId","status","timezone"])");
  // A field that may be absent is written as null, and the document says so.
  const json::object& reply = doc.at("definitions").at("feedbacks.FeedbacksResponse").at("properties").as_object();
  EXPECT_EQ(reply.at("approvedAt").at("x-nullable"), true);
  EXPECT_FALSE(reply.at("id").as_object().contains("x-nullable"));
  // Requests that list their keys in an order of their own keep it.
  const auto keys = [&](const char* definition) {
    // Joins the property names in document order with a comma after each name, hence the trailing
    // comma in the expected strings. Boost.JSON objects keep insertion order, so a reordered field
    // fails the test.
    std::string out;
    for (const auto& [key, value] : doc.at("definitions").at(definition).at("properties").as_object())
      out += std::string(key) + ",";
    return out;
  };
  EXPECT_EQ(keys("activity_logs.ActivityLogsCreateRequest"),
            "activityTypeId,url,articleId,visitorIp,");
  EXPECT_EQ(keys("user_levels.UserLevelsUpdateRequest"),
            "name,aliasName,levelNumber,parentLevelId,isApprovalActive,group,provinceId,");
  EXPECT_EQ(keys("article_categories.ArticleCategoriesCreateRequest"),
            "title,description,statusId,tags,slug,parentId,oldCategoryId,");
  // The fields that creating and updating a user have in common. The text ends in a comma so that
  // the one differing field can be appended directly.
  constexpr std::string_view kProfile =
      "username,email,fullname,userLevelId,userRoleId,phoneNumber,address,workType,genderType,identityType,"
      "identityGroup,identityGroupNumber,identityNumber,dateOfBirth,lastEducation,degree,whatsappNumber,lastJobTitle,";
  EXPECT_EQ(keys("users.UsersCreateRequest"), std::string(kProfile) + "password,");
  EXPECT_EQ(keys("users.UsersUpdateRequest"), std::string(kProfile) + "statusId,");
  // Records that follow the columns' order.
  EXPECT_EQ(keys("article_approvals.ArticleApprovalsUpdateRequest"), "id,articleId,statusId,message,");
  EXPECT_EQ(keys("article_approvals.ArticleApprovalsResponse"),
            "id,articleId,approvalBy,statusId,message,approvalAtLevel,createdAt,");
  // An update that changes only what it is sent requires nothing, whatever the create requires.
  EXPECT_EQ(keys("galleries.GalleriesCreateRequest"), "title,description,thumbnail_path,");
  EXPECT_EQ(keys("galleries.GalleriesUpdateRequest"), "title,description,thumbnail_path,is_active,");
  // When nothing is required the "required" key is absent altogether, not present as an empty
  // list.
  EXPECT_FALSE(doc.at("definitions").at("galleries.GalleriesUpdateRequest").as_object().contains("required"));
  EXPECT_EQ(keys("product_specifications.ProductSpecificationsUpdateRequest"),
            "product_id,title,thumbnail_path,is_active,");
}

// The singular is used for exactly 1: Plural(1, "item", "items") gives "1 item", while 0 and 2
// give "0 items" and "2 items".
std::string Plural(int64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// One way to break one documented limit: the value to send and the message it must earn.
struct Breach {
  // A null value means the field is left out of the request; the loop in
  // EveryDocumentedLimitIsEnforced relies on this for required fields.
  json::value value;
  // Begins with a space, because the field's name is put directly in front of it.
  std::string message;  // after the field's name
};

// The breaches of every limit a property's schema documents (an array's items too, named
// "Name[0]").
std::vector<std::pair<std::string, Breach>> Breaches(const std::string& name, const json::object& schema) {
  std::vector<std::pair<std::string, Breach>> out;
  // Empty when the schema has no type, for instance when it is a "$ref"; the comparisons with
  // "string" and "array" below are then simply false.
  const std::string type = schema.contains("type") ? std::string(schema.at("type").as_string()) : "";
  const auto number = [&](const char* limit) { return schema.at(limit).to_number<int64_t>(); };
  // Strings come out without their JSON quotes and other values as JSON, which is how the expected
  // messages spell limits and listed values.
  const auto text = [](const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); };
  // A limit of 1 is skipped: the value one short of it would be the empty string, and an optional
  // field that is empty skips its rules. With minLength 3 the value sent is "aa".
  if (schema.contains("minLength") && number("minLength") > 1)
    out.push_back({name, {json::string(std::string(number("minLength") - 1, 'a')),
                          " must be at least " + Plural(number("minLength"), "character", "characters") + " in length"}});
  // One character over the limit: maxLength 5 sends six letters and expects "must be a maximum of
  // 5 characters in length".
  if (schema.contains("maxLength"))
    out.push_back({name, {json::string(std::string(number("maxLength") + 1, 'a')),
                          " must be a maximum of " + Plural(number("maxLength"), "character", "characters") + " in length"}});
  if (schema.contains("minimum")) {
    // Not 0: an optional field skips its other rules when it is empty.
    const int64_t below = number("minimum") - 1 == 0 ? -1 : number("minimum") - 1;
    out.push_back({name, {below, " must be " + text(schema.at("minimum")) + " or greater"}});
  }
  if (schema.contains("maximum"))
    out.push_back({name, {number("maximum") + 1, " must be " + text(schema.at("maximum")) + " or less"}});
  if (schema.contains("enum")) {
    // The listed values are joined by single spaces: an enum of 1, 2 and 3 is expected in the
    // message as "[1 2 3]".
    std::string listed;
    for (const json::value& v : schema.at("enum").as_array()) listed += (listed.empty() ? "" : " ") + text(v);
    // The value sent has the property's own type, so that the enum rule is what refuses it and not
    // a failure to read the field.
    out.push_back({name, {type == "string" ? json::value("not-listed") : json::value(987654),
                          " must be one of [" + listed + "]"}});
  }
  if (schema.contains("format") && schema.at("format") == "email")
    out.push_back({name, {"not-an-email", " must be a valid email address"}});
  if (schema.contains("pattern")) {
    const std::string pattern(schema.at("pattern").as_string());
    // The two tests are written as exclusions. "^[!-~]*$" yields just the "a b" breach and
    // "^[^A-Z]*$" just the "Upper" one, while a pattern that is neither, such as one combining
    // both rules, has to earn both messages.
    if (pattern != "^[!-~]*$") out.push_back({name, {"Upper", " must be a lowercase string"}});
    if (pattern != "^[^A-Z]*$") out.push_back({name, {"a b", " must contain only visible ASCII characters"}});
  }
  // As with minLength, a minimum of 1 is skipped because its breach would be an empty array. Nulls
  // serve as filler, since it is the number of items that has to be refused.
  if (schema.contains("minItems") && number("minItems") > 1)
    out.push_back({name, {json::array(number("minItems") - 1, json::value(nullptr)),
                          " must contain at least " + Plural(number("minItems"), "item", "items")}});
  if (schema.contains("maxItems"))
    out.push_back({name, {json::array(number("maxItems") + 1, json::value(nullptr)),
                          " must contain at maximum " + Plural(number("maxItems"), "item", "items")}});
  // Breaches of the item schema are found by recursion and wrapped in a one-element array: a
  // string limit on "tags" comes back as "tags[0]" with the value ["..."]. Items described by a
  // bare "$ref" have no type and are passed over.
  if (type == "array" && schema.contains("items") && schema.at("items").as_object().contains("type"))
    for (auto& [item, breach] : Breaches(name + "[0]", schema.at("items").as_object()))
      out.push_back({item, {json::array{breach.value}, breach.message}});
  return out;
}

// Every limit the document states for a JSON body is one the server enforces: for each body
// operation, each required field left out and each documented limit broken earns the field's
// own message.
TEST(ApiDocument, EveryDocumentedLimitIsEnforced) {
  auto cfg = support::TestConfig();
  // The database is reset before the application starts, so the application comes up on a fresh
  // schema.
  support::ResetDatabase(cfg);
  support::TestApp app(cfg, {});
  const json::object doc = app.Get("/swagger/doc.json").Json().as_object();
  const json::object& definitions = doc.at("definitions").as_object();
  int checked = 0;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      // Path values of their documented type: 1, or a UUID for a text id.
      std::string target(path);
      if (const json::value* parameters = op.as_object().if_contains("parameters"))
        for (const json::value& p : parameters->as_array()) {
          // Shared parameters are "$ref" entries without "in", and reading it with at() would
          // throw.
          if (!p.as_object().contains("in") || p.at("in") != "path") continue;
          const std::string placeholder = "{" + std::string(p.at("name").as_string()) + "}";
          const bool number = p.as_object().contains("type") && p.at("type") == "integer";
          if (const size_t at = target.find(placeholder); at != std::string::npos)
            target.replace(at, placeholder.size(), number ? "1" : "00000000-0000-4000-8000-000000000001");
        }
      // Each pass replaces one "{...}" with "1", so no brace is left once the loop ends.
      for (size_t open; (open = target.find('{')) != std::string::npos;)  // not described: an id
        target.replace(open, target.find('}', open) - open + 1, "1");
      // Points into doc, which outlives the loop, so nothing is copied. It stays null for an
      // operation without a body, and that operation is skipped below.
      const json::value* body = nullptr;
      if (const json::value* parameters = op.as_object().if_contains("parameters"))
        for (const json::value& p : parameters->as_array())
          if (p.as_object().contains("in") && p.at("in") == "body") body = &p.at("schema");
      if (!body || !body->as_object().contains("$ref")) continue;
      const std::string ref(body->at("$ref").as_string());
      // The definition's name is what follows the last slash:
      // "#/definitions/provinces.ProvincesCreateRequest" gives "provinces.ProvincesCreateRequest".
      const json::object& schema = definitions.at(ref.substr(ref.rfind('/') + 1)).as_object();  // NOLINT
      std::vector<std::pair<std::string, Breach>> cases;
      if (schema.contains("required"))
        for (const json::value& key : schema.at("required").as_array())
          cases.push_back({std::string(key.as_string()), {nullptr, " is a required field"}});
      if (schema.contains("properties"))
        for (const auto& [key, property] : schema.at("properties").as_object())
          for (auto& breach : Breaches(std::string(key), property.as_object())) cases.push_back(std::move(breach));
      std::string upper(method);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (const auto& [field, breach] : cases) {
        // The key to send is the name up to the first bracket, "tags" for "tags[0]". Without a
        // bracket find() returns npos and substr() keeps the whole name.
        const std::string key = field.substr(0, field.find('['));
        // The body holds at most the one field under test. Other required fields are missing too
        // and may add messages of their own, so the checks below look up this field's message
        // instead of comparing the whole map.
        json::object sent;
        if (!breach.value.is_null()) sent[key] = breach.value;
        const auto reply = support::JsonRequest(app.Port(), upper, target, sent);
        const std::string where = upper + " " + target + " " + json::serialize(sent);
        // The ids in the target need not name stored records, so the refusal of the body has to
        // come before a lookup could fail.
        ASSERT_EQ(reply.status, 422) << where << ": " << reply.body;
        // The field map, sent as an object or as its JSON text.
        const json::value answer = reply.Json();
        const json::value& first = answer.at("messages").at(0);
        const json::object messages = first.is_string() ? json::parse(first.as_string()).as_object() : first.as_object();
        // The reply names fields by PascalName() of the key; the index suffix, "[0]" for
        // "tags[0]", is cut off before the conversion and put back unchanged.
        const std::string name = records::PascalName(key) + field.substr(key.size());
        ASSERT_TRUE(messages.contains(name)) << where << ": " << reply.body;
        EXPECT_EQ(std::string(messages.at(name).as_string()), name + breach.message) << where;
        ++checked;
      }
    }
  }
  // Without this the test would pass on a document in which the loops found no body and no limit
  // to try.
  EXPECT_GT(checked, 0);
}

}  // namespace
