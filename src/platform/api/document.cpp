#include "platform/api/document.h"

#include <cxxabi.h>

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

namespace api {
namespace json = boost::json;

// ---- schema pieces ---------------------------------------------------------------------------

std::string DefinitionName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_') {
      out += name[i];
    }
  }
  return out;
}

namespace {

json::value Number(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && ptr == text.data() + text.size()) return n;
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace

void ApplyRules(json::object& schema, const records::Rules& rules, std::string_view kind) {
  using records::RuleTag;
  for (const records::Rule& rule : rules) {
    const RuleTag tag = rule.tag;
    const std::string_view param = rule.param;
    if (tag == RuleTag::kMax || tag == RuleTag::kMin) {
      const bool max = tag == RuleTag::kMax;
      if (kind == "string") schema[max ? "maxLength" : "minLength"] = Number(param);
      else if (kind == "array") schema[max ? "maxItems" : "minItems"] = Number(param);
      else schema[max ? "maximum" : "minimum"] = Number(param);
    } else if (tag == RuleTag::kOneOf) {
      json::array values;
      size_t i = 0;
      while (i <= param.size()) {
        size_t sp = param.find(' ', i);
        if (sp == std::string_view::npos) sp = param.size();
        const std::string_view word = param.substr(i, sp - i);
        if (!word.empty()) {
          if (kind == "number") values.push_back(Number(word));
          else values.emplace_back(word);
        }
        i = sp + 1;
      }
      schema["enum"] = std::move(values);
    } else if (tag == RuleTag::kEmail && kind == "string") {
      schema["format"] = "email";
    } else if ((tag == RuleTag::kLowercase || tag == RuleTag::kVisibleAscii) && kind == "string") {
      // The two rules together allow visible ASCII other than capitals.
      if (schema.contains("pattern")) schema["pattern"] = "^[!-@\\[-~]*$";
      else schema["pattern"] = tag == RuleTag::kLowercase ? "^[^A-Z]*$" : "^[!-~]*$";
    } else if (tag == RuleTag::kSecret) {
      // Swagger 2.0 has readOnly but no writeOnly: the extension says it, and a text is
      // shown as a password field.
      schema["x-writeOnly"] = true;
      if (kind == "string" && !schema.contains("format")) schema["format"] = "password";
    }
  }
}

// ---- routes ------------------------------------------------------------------------------------

namespace {

// "/custom-static-pages" -> "CustomStaticPages".
std::string TagOf(std::string_view prefix) {
  std::string out;
  bool upper = true;
  for (char c : prefix) {
    if (c == '/' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace

Group Routes::MakeGroup(std::string_view prefix, std::string tag) {
  if (tag.empty()) tag = TagOf(prefix);
  return Group(*this, std::string(prefix), std::move(tag));
}

Operation& Routes::Add(std::string_view method, std::string_view path, Route route,
                       std::string_view tag) {
  Operation& op = document_.Add(std::move(route.doc));
  // The rule is read when the request comes: a module declares it after registering. A request
  // with a body was checked from its head already (http::Router::Admit).
  http::Handler guard = [enforcement = enforcement_, rule = op.rule](http::Ctx& c) {
    if (enforcement->enforce && enforcement->callers) {
      if (std::optional<Caller> caller = CheckAccess(c, rule->access, rule->self_param, *enforcement->callers))
        c.SetLocal(std::string(kCallerLocal), *caller);
      else if (rule->published_for_public)
        CheckAudience(c, *enforcement->callers);
    }
  };
  // A route that reads its caller finds the resolver beside the request (op stays in place).
  router_.Add(
      method, path,
      [guard, handler = std::move(route.handler), enforcement = enforcement_, reads_caller = &op.bearer](http::Ctx& c) {
        if (!c.Local(http::kAdmittedLocal)) guard(c);
        if (*reads_caller && enforcement->callers)
          c.SetLocal(std::string(kCallersLocal), enforcement->callers);
        handler(c);
      },
      guard);
  op.method = std::string(method);
  op.path = std::string(path);
  if (op.tag.empty()) op.tag = std::string(tag);
  return op;
}

std::string SwaggerPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == ':') {
      const size_t end = path.find('/', i);
      const std::string_view name = path.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
      out += "{" + std::string(name) + "}";
      i = end == std::string_view::npos ? path.size() : end;
    } else {
      out += path[i++];
    }
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---- the document ------------------------------------------------------------------------------

namespace {

json::object Ref(std::string_view where) { return {{"$ref", where}}; }

bool IsUnsafe(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

json::array Parameters(const Operation& op, Definitions& defs) {
  json::array params;
  if (IsUnsafe(op.method)) params.push_back(Ref("#/parameters/CsrfToken"));
  // Path parameters, in the order the path names them.
  const std::string path = SwaggerPath(op.path);
  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
    const std::string name = path.substr(open + 1, path.find('}', open) - open - 1);
    if (name == "id" && !op.uuid_id) {
      params.push_back(Ref("#/parameters/Id"));
      continue;
    }
    json::object p{{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}};
    if (name == "id") p["format"] = "uuid";
    params.push_back(std::move(p));
  }
  // Query keys: each field of the query record is an optional text.
  if (op.query) {
    const json::value ref = op.query(defs);
    const std::string name = std::string(ref.at("$ref").as_string()).substr(std::string_view("#/definitions/").size());
    const json::object schema = defs.Json().at(name).as_object();
    for (const auto& [key, field] : schema.at("properties").as_object()) {
      json::object p{{"name", key}, {"in", "query"}};
      const json::object& f = field.as_object();
      p["type"] = f.contains("type") ? f.at("type") : json::value("string");
      if (f.contains("format")) p["format"] = f.at("format");
      if (f.contains("enum")) p["enum"] = f.at("enum");
      if (p["type"] == "array" || p["type"] == "object") p["type"] = "string";
      params.push_back(std::move(p));
    }
    defs.Json().erase(name);  // query records are parameters, not bodies
  }
  if (op.list) {
    for (const char* p : {"Limit", "Page", "Sort", "SortBy"})
      params.push_back(Ref(std::string("#/parameters/") + p));
  }
  for (const std::string& field : op.files) {
    params.push_back(json::object{{"name", field}, {"in", "formData"}, {"type", "file"}, {"required", true},
                                  {"description", "one or more files under this field"}});
  }
  if (op.body) {
    params.push_back(json::object{{"name", "body"}, {"in", "body"}, {"required", true}, {"schema", op.body(defs)}});
  }
  return params;
}

json::object SuccessSchema(const Operation& op, Definitions& defs) {
  if (!op.envelope) return op.reply ? op.reply(defs).as_object() : json::object{{"type", "object"}};
  if (!op.reply) return Ref("#/definitions/Response");
  json::object data;
  if (op.list) data = {{"type", "array"}, {"items", op.reply(defs)}};
  else data = op.reply(defs).as_object();
  json::object properties{{"data", std::move(data)}};
  if (op.list) properties["meta"] = Ref("#/definitions/Pagination");
  return {{"allOf", json::array{Ref("#/definitions/Response"),
                                json::object{{"type", "object"}, {"properties", std::move(properties)}}}}};
}

// A name for the operation that code generators can use: the method and the path in camel case,
// a path parameter as "By" and its name ("PUT /user-levels/approval/{id}" ->
// "putUserLevelsApprovalById"); the route table holds one route per method and path, so it is
// unique.
std::string OperationId(const Operation& op) {
  std::string out;
  for (char c : op.method) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string path = SwaggerPath(op.path);
  bool upper = true;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '{') {
      out += "By";
      upper = true;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

json::object OperationJson(const Operation& op, Definitions& defs) {
  json::object out;
  out["operationId"] = OperationId(op);
  out["tags"] = json::array{json::value(op.tag)};
  if (!op.summary.empty()) out["summary"] = op.summary;
  out["produces"] = json::array{json::value(op.produces)};
  if (!op.files.empty()) out["consumes"] = json::array{"multipart/form-data"};
  else if (op.body) out["consumes"] = json::array{"application/json", "application/x-www-form-urlencoded",
                                                  "multipart/form-data", "application/xml"};
  // The token is required where the access rule enforces it or the handler checks it itself;
  // a public route that reads a caller when one is sent takes it optionally.
  const json::object bearer{{"Bearer", json::array{}}};
  if (NeedsToken(op.access()) || op.access() == Access::kChecksItsCaller) out["security"] = json::array{bearer};
  else if (op.bearer) out["security"] = json::array{bearer, json::object{}};
  else out["security"] = json::array{};
  json::array params = Parameters(op, defs);
  if (!params.empty()) out["parameters"] = std::move(params);
  json::object responses;
  json::object ok{{"description", op.success.empty() ? std::string("OK") : op.success}};
  if (op.produces.starts_with("application/json")) ok["schema"] = SuccessSchema(op, defs);
  responses["200"] = std::move(ok);
  if (op.body) responses["422"] = json::object{{"description", "a field failed its rules: one message per field"},
                                              {"schema", Ref("#/definitions/Response")}};
  if (op.envelope)
    responses["500"] = json::object{{"description", "the error's text"}, {"schema", Ref("#/definitions/Response")}};
  out["responses"] = std::move(responses);
  return out;
}

json::object EnvelopeDefinitions() {
  auto integer = [] { return json::object{{"type", "integer"}}; };
  return {
      {"Response",
       json::object{{"type", "object"},
                    {"properties", json::object{{"success", json::object{{"type", "boolean"}}},
                                                {"code", integer()},
                                                {"messages", json::object{{"type", "array"}, {"items", json::object{}}}},
                                                {"data", json::object{}},
                                                {"meta", json::object{}}}}}},
      {"Pagination",
       json::object{{"type", "object"},
                    {"properties", json::object{{"limit", integer()},
                                                {"page", integer()},
                                                {"nextPage", integer()},
                                                {"previousPage", integer()},
                                                {"count", integer()},
                                                {"totalPage", integer()},
                                                {"sort", json::object{{"type", "string"}}},
                                                {"sortBy", json::object{{"type", "string"}}}}}}},
  };
}

json::object SharedParameters() {
  auto query = [](const char* name, const char* type, const char* text) {
    return json::object{{"name", name}, {"in", "query"}, {"type", type}, {"description", text}};
  };
  return {
      {"CsrfToken", json::object{{"name", "X-Csrf-Token"},
                                 {"in", "header"},
                                 {"type", "string"},
                                 {"required", false},
                                 {"description", "CSRF token from GET /csrf-token (required when CSRF protection is on)"}}},
      {"Id", json::object{{"name", "id"}, {"in", "path"}, {"type", "integer"}, {"required", true}}},
      {"Limit", query("limit", "integer", "rows per page (default 10)")},
      {"Page", query("page", "integer", "page number from 1 (default 1)")},
      {"Sort", query("sort", "string", "\"desc\" (default) or any other value for ascending")},
      {"SortBy", query("sortBy", "string", "column to order by (default id)")},
  };
}

}  // namespace

std::string Document::Render() const {
  Definitions defs;
  defs.Json() = EnvelopeDefinitions();
  json::object paths;
  for (const Operation& op : ops_) {
    std::string method = op.method;
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    json::value& path = paths[SwaggerPath(op.path)];
    if (!path.is_object()) path = json::object{};
    path.as_object()[method] = OperationJson(op, defs);
  }
  json::object doc{
      {"swagger", "2.0"},
      {"schemes", json::array{}},
      {"info", json::object{{"description", "The public site's content and visitor activity, and the editorial console"},
                            {"title", "Dealer back end"},
                            {"contact", json::object{}},
                            {"version", "1.0"}}},
      {"securityDefinitions",
       json::object{{"Bearer", json::object{{"type", "apiKey"},
                                            {"name", "Authorization"},
                                            {"in", "header"},
                                            {"description", "\"Bearer \" followed by the access token"}}}}},
      {"parameters", SharedParameters()},
      {"paths", std::move(paths)},
      {"definitions", std::move(defs.Json())},
  };
  return json::serialize(doc);
}

namespace {

// Adds the names of the properties marked write-only (the records' secret fields) anywhere in
// `schema`.
void CollectSecretFields(const json::value& schema, std::set<std::string>& out) {
  if (const json::array* items = schema.if_array()) {
    for (const json::value& v : *items) CollectSecretFields(v, out);
    return;
  }
  const json::object* object = schema.if_object();
  if (!object) return;
  if (const json::value* properties = object->if_contains("properties"); properties && properties->is_object()) {
    for (const auto& [key, property] : properties->get_object()) {
      const json::value* secret = property.is_object() ? property.get_object().if_contains("x-writeOnly") : nullptr;
      if (secret && secret->is_bool() && secret->get_bool()) out.emplace(key);
    }
  }
  for (const auto& [key, value] : *object) CollectSecretFields(value, out);
}

}  // namespace

std::vector<std::string> Document::SecretFields() const {
  Definitions defs;
  for (const Operation& op : ops_) {
    for (SchemaFn schema : {op.body, op.query, op.reply})
      if (schema) schema(defs);
  }
  std::set<std::string> names;
  CollectSecretFields(defs.Json(), names);
  return {names.begin(), names.end()};
}

}  // namespace api
