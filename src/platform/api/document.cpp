/*
 * Turns the registered routes into a Swagger 2.0 document and wraps their handlers with the checks
 * that the document describes. Routes::Add stores the route's Operation and gives the router two
 * closures that hold a pointer to it, so a rule declared after registration still counts when a
 * request comes. Document::Render walks the stored operations, and the schema functions it calls
 * fill one shared Definitions; a pass over the definitions, such as MarkAlwaysWritten, must
 * therefore come after the last operation is rendered. SecretFields fills a Definitions of its own
 * and looks for the mark that ApplyRules writes on secret fields.
 */
#include "platform/api/document.h"

#include <cxxabi.h>

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/http/vary.h"

namespace api {
namespace json = boost::json;

// ---- schema pieces ---------------------------------------------------------------------------

std::string DefinitionName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a buffer from malloc, hence std::free as the deleter. When it fails, the
  // raw type name is used, so the result is still a usable key.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  std::string out;
  // Keeps letters, digits and underscores, turns "::" into a dot and drops the rest, because the
  // name becomes part of a "#/definitions/" reference. "api::Page<db::User>" gives
  // "api.Pagedb.User".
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
  // An integer counts only when the whole text is consumed: "12" stays the integer 12, while "0.5"
  // stops at the dot after reading 0 and goes on to strtod. Text that is no number at all ends as
  // 0.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && ptr == text.data() + text.size()) return n;
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace

// The same rule becomes a different keyword by `kind`: a kMax of 5 gives maxLength 5 for a
// "string", maxItems 5 for an "array" and maximum 5 for anything else. Rules are applied in their
// given order onto one schema, so a later rule can see or replace what an earlier one wrote.
void ApplyRules(json::object& schema, const records::Rules& rules, std::string_view kind) {
  using records::RuleTag;
  for (const records::Rule& rule : rules) {
    const RuleTag tag = rule.tag;
    const std::string_view param = rule.param;
    if (tag == RuleTag::kMax || tag == RuleTag::kMin) {
      const bool max = tag == RuleTag::kMax;
      // Swagger 2.0 cannot bound the items of a list written as text: an extension says it.
      if (kind == "string" && rules.Has(RuleTag::kCommaList))
        schema[max ? "x-maxItems" : "x-minItems"] = Number(param);
      else if (kind == "string")
        schema[max ? "maxLength" : "minLength"] = Number(param);
      else if (kind == "array") schema[max ? "maxItems" : "minItems"] = Number(param);
      else schema[max ? "maximum" : "minimum"] = Number(param);
    } else if (tag == RuleTag::kOneOf) {
      json::array values;
      size_t i = 0;
      // For "1 2" the index goes 0, 2, 4 and stops past the end, since the last word is closed by
      // the text's length instead of a space. Repeated spaces give empty words, which are skipped;
      // an empty parameter leaves an empty enum.
      while (i <= param.size()) {
        size_t sp = param.find(' ', i);
        if (sp == std::string_view::npos) sp = param.size();
        const std::string_view word = param.substr(i, sp - i);
        if (!word.empty()) {
          // The allowed values must have the JSON type of the field, so a number field lists 1 and
          // not "1".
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
      // An email format wins over the password one in either order: set earlier it is kept here,
      // and a kEmail rule that comes later overwrites "password".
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
    // The separator itself is dropped and only raises the next character, so several in a row act
    // as one.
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
  // Only an empty tag is derived from the prefix; a tag given by the module is taken as it is.
  if (tag.empty()) tag = TagOf(prefix);
  return Group(*this, std::string(prefix), std::move(tag));
}

namespace {

// Whether a route's replies differ with the caller: it needs a token, checks its caller itself,
// or reads one when sent.
bool DependsOnCaller(const Operation& op) {
  return NeedsToken(op.access()) || op.access() == Access::kChecksItsCaller ||
         op.rule->published_for_public || op.bearer;
}

// Who may keep a successful reply: personal data nowhere; a reply that depends on its caller
// only the caller's own cache (replacing a public value a viewer set); a public read that came
// without a token, shared caches for `public_max_age` seconds when that is set.
void SetCacheControl(http::Ctx& c, const Operation& op, int64_t public_max_age) {
  // Personal data is settled first and overwrites whatever the handler set, so no later branch can
  // loosen it.
  if (op.rule->personal) return c.Set("Cache-Control", "no-store");
  const std::string_view current = c.ResponseHeader("Cache-Control");
  // A handler's own no-store is stricter than anything set below, so it must not be replaced by
  // "private".
  if (current.find("no-store") != std::string_view::npos) return;
  const bool tokened = NeedsToken(op.access()) || op.access() == Access::kChecksItsCaller;
  // A route open to anyone becomes private only when an Authorization header came with the
  // request; without one its reply is the public view and may reach the shared-cache branch below.
  if (DependsOnCaller(op) && (tokened || !c.Header("Authorization").empty()))
    return c.Set("Cache-Control", "private");
  // Shared caching is kept to enveloped GET replies with status 200 on which the handler set no
  // Cache-Control. A `public_max_age` of 0 turns it off.
  if (public_max_age > 0 && current.empty() && op.envelope && (op.method == "GET") &&
      c.StatusCode() == 200)
    c.Set("Cache-Control", "public, max-age=" + std::to_string(public_max_age));
}

}  // namespace

Operation& Routes::Add(std::string_view method, std::string_view path, Route route,
                       std::string_view tag) {
  // Both closures below keep this operation's address, so the document must not move its
  // operations when more are added. Its list is a deque, where appending at the end leaves
  // references to earlier elements valid.
  Operation& op = document_.Add(std::move(route.doc));
  // The rule is read when the request comes: a module declares it after registering. A request
  // with a body was checked from its head already (http::Router::Admit).
  http::Handler guard = [enforcement = enforcement_, op = &op](http::Ctx& c) {
    // Set first, so that a refusal carries it too.
    if (DependsOnCaller(*op)) http::AddVary(c, "Authorization");
    // With enforcement off or no resolver set, nothing is checked and no caller is stored, which
    // leaves ResolvedCaller null for everything that runs later.
    if (enforcement->enforce && enforcement->callers) {
      // CheckAccess comes back without a caller in two cases: the rule needs no token, or it is
      // kAdminOrFirstUser and no user exists yet. The last branch can therefore take an empty
      // result under that rule as the first run. Every refusal leaves by an exception before any
      // local is set.
      const AccessRule* rule = op->rule.get();
      if (std::optional<Caller> caller = CheckAccess(c, rule->access, rule->self_param, *enforcement->callers))
        c.SetLocal(std::string(kCallerLocal), *caller);
      else if (rule->published_for_public)
        CheckAudience(c, *enforcement->callers);
      else if (rule->access == Access::kAdminOrFirstUser)
        c.SetLocal(std::string(kFirstRunLocal), true);
    }
  };
  // A route that reads its caller finds the resolver beside the request (op stays in place).
  router_.Add(
      method, path,
      [guard, handler = std::move(route.handler), enforcement = enforcement_,
       op = &op](http::Ctx& c) {
        // The guard is also handed to the router by itself. The mark says that it has already
        // passed this request, so the token is not resolved a second time.
        if (!c.Local(http::kAdmittedLocal)) guard(c);
        // Must follow the guard, which stores the caller that CheckPolicy reads. The owner and
        // author lookups may need the request body, so they run here and not in the guard.
        if (enforcement->enforce && enforcement->callers)
          CheckPolicy(c, *op->rule, enforcement->policy);
        // Set even when enforcement is off: no caller was resolved then, and BearerOf needs the
        // resolver to name one from the header.
        if (op->bearer && enforcement->callers)
          c.SetLocal(std::string(kCallersLocal), enforcement->callers);
        if (DependsOnCaller(*op))
          http::AddVary(c, "Authorization");  // the guard's reply, when it ran, was another
        handler(c);
        // Runs after the handler because it looks at the status code and at the Cache-Control the
        // handler may have set. A handler that throws skips it.
        SetCacheControl(c, *op, enforcement->public_max_age);
      },
      guard);
  // Filled in after the closures are built, which works because they read the operation through
  // its pointer at request time. A tag in the route's own declaration wins over the group's.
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
      // When the parameter is the last segment, `end` is npos and is passed on as the length,
      // which takes the rest of the path.
      const std::string_view name = path.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
      out += "{" + std::string(name) + "}";
      i = end == std::string_view::npos ? path.size() : end;
    } else if (path[i] == '*' && i + 1 == path.size() && i > 0 && path[i - 1] == '/') {
      out += "{path}";  // the remainder of the path, slashes and all
      ++i;
    } else {
      out += path[i++];
    }
  }
  // One trailing slash is dropped, but the root path "/" stays as it is.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---- the document ------------------------------------------------------------------------------

namespace {

json::object Ref(std::string_view where) { return {{"$ref", where}}; }

// The comparison is case-sensitive, so methods must be registered in capitals; "get" would count
// as unsafe. The answer decides both the CSRF parameter and the form of the 403 reply.
bool IsUnsafe(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// The fields of a query or form record as parameters `in` there, each typed as the route reads it;
// the record itself leaves the definitions (it is no body).
std::vector<json::object> FieldParameters(SchemaFn record, Definitions& defs, std::string_view in) {
  std::vector<json::object> out;
  // Calling the schema function enters the record in `defs` and returns a "$ref" to it. The
  // definition's name is what follows "#/definitions/".
  const json::value ref = record(defs);
  const std::string name = std::string(ref.at("$ref").as_string()).substr(std::string_view("#/definitions/").size());
  // A copy, because the definition is erased from `defs` before returning.
  const json::object schema = defs.Json().at(name).as_object();
  std::set<std::string> required;
  if (const json::value* r = schema.if_contains("required"))
    for (const json::value& key : r->as_array()) required.emplace(key.as_string());
  for (const auto& [key, field] : schema.at("properties").as_object()) {
    json::object p{{"name", key}, {"in", in}};
    json::object f = field.as_object();
    if (const json::value* all = f.if_contains("allOf")) f = all->at(0).as_object();  // a nullable record
    // A field whose schema names no type, such as a bare reference, is given as a string, since a
    // parameter outside the body must state a type.
    p["type"] = f.contains("type") ? f.at("type") : json::value("string");
    for (const char* k : {"format", "enum", "maxLength", "minLength", "maximum", "minimum", "pattern"})
      if (f.contains(k)) p[k] = f.at(k);
    // Swagger 2.0 has no object parameters outside a body, and these fields arrive as one JSON
    // text, so lists and objects are both shown as strings. The description set here also keeps
    // the callers from adding their generic one.
    if (p["type"] == "array" || p["type"] == "object") {
      p["type"] = "string";
      p["description"] = "JSON text";
      p.erase("format");
    }
    // `required` is set only when true; a parameter without the key is optional by default.
    if (required.contains(std::string(key))) p["required"] = true;
    out.push_back(std::move(p));
  }
  defs.Json().erase(name);
  return out;
}

// A list filter's meaning, from how it is read.
std::string ListFilterText(const json::object& p) {
  const std::string key(p.at("name").as_string());
  const std::string_view type = p.at("type").as_string();
  // FieldParameters has already turned lists and objects into described strings, and Parameters
  // asks for this text only where no description exists, so a string here is a plain text filter.
  // The last return serves the numeric types.
  if (type == "string") return "only rows whose " + key + " contains this text (any case)";
  if (type == "boolean")
    return "only rows whose " + key + " is this flag (1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False)";
  return "only rows whose " + key + " is this number";
}

json::array Parameters(const Operation& op, Definitions& defs) {
  json::array params;
  if (IsUnsafe(op.method)) params.push_back(Ref("#/parameters/CsrfToken"));
  // Path parameters, in the order the path names them.
  const std::string path = SwaggerPath(op.path);
  // Each search starts one past the previous brace. "/users/{id}/files/{path}" first gives "id",
  // which becomes the shared Id reference, and then "path", which is written out as a string
  // parameter.
  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
    const std::string name = path.substr(open + 1, path.find('}', open) - open - 1);
    // The shared Id parameter is an integer, so a route with UUID ids must write out its own.
    if (name == "id" && !op.uuid_id) {
      params.push_back(Ref("#/parameters/Id"));
      continue;
    }
    json::object p{{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}};
    if (name == "id") p["format"] = "uuid";
    if (name == "path") p["description"] = "the rest of the path, slashes included";
    else p["description"] = name == "id" ? "the record's id" : "the " + name + " this route reads";
    params.push_back(std::move(p));
  }
  // Query keys: each field of the query record, typed as the route reads it.
  if (op.query) {
    // Turns the record into parameters and removes its definition, so the document does not list
    // it as a body schema.
    for (json::object& p : FieldParameters(op.query, defs, "query")) {
      if (!p.contains("description"))
        p["description"] = op.list ? ListFilterText(p) : std::string("read as ") + std::string(p.at("type").as_string());
      params.push_back(std::move(p));
    }
  }
  // These references hold no name of their own, which matters to the two override loops at the
  // end.
  if (op.list) {
    for (const char* p : {"Limit", "Page", "Sort", "SortBy"})
      params.push_back(Ref(std::string("#/parameters/") + p));
  }
  if (op.form) {
    for (json::object& p : FieldParameters(op.form, defs, "formData")) {
      if (!p.contains("description")) p["description"] = "a text field of the form";
      params.push_back(std::move(p));
    }
  }
  // One parameter stands for each field name, although a field may carry several files.
  // `files_required` applies to all the file fields of the operation together.
  for (const std::string& field : op.files) {
    params.push_back(json::object{
        {"name", field}, {"in", "formData"}, {"type", "file"}, {"required", op.files_required},
        {"description", op.files_required ? "one or more files under this field"
                                          : "one or more files under this field (optional: without one the stored file stays)"}});
  }
  // Calling op.body also enters the record in `defs`; the schema put here is what it returns.
  if (op.body) {
    params.push_back(json::object{{"name", "body"}, {"in", "body"}, {"required", true},
                                  {"description", "the record, as JSON (or a form or XML with the same keys)"},
                                  {"schema", op.body(defs)}});
  }
  // What the route says of a parameter replaces the generic text.
  for (const auto& [name, text] : op.notes)
    for (json::value& p : params)
      if (p.as_object().contains("name") && p.at("name").as_string() == name) p.as_object()["description"] = text;
  // Like the notes above, this matches parameters by their inline name. Entries that are only a
  // "$ref", such as Id or Limit, have no name and keep the shared text. The set given here
  // replaces an enum that came from the field's rules.
  for (const auto& [name, set] : op.values)
    for (json::value& p : params)
      if (p.as_object().contains("name") && p.at("name").as_string() == name) {
        json::array texts;
        for (const std::string& v : set) texts.emplace_back(v);
        p.as_object()["enum"] = std::move(texts);
      }
  return params;
}

// Three shapes are possible. Without the envelope the reply's own schema stands alone, or a plain
// object when none is declared. With the envelope and no reply record it is just Response.
// Otherwise allOf joins Response with a part that gives `data` its type.
json::object SuccessSchema(const Operation& op, Definitions& defs) {
  if (!op.envelope) return op.reply ? op.reply(defs).as_object() : json::object{{"type", "object"}};
  if (!op.reply) return Ref("#/definitions/Response");
  json::object data;
  // For a list the record describes one row, so `data` becomes an array of it, and `meta` is typed
  // as Pagination below.
  if (op.list) data = {{"type", "array"}, {"items", op.reply(defs)}};
  else data = op.reply(defs).as_object();
  json::object properties{{"data", std::move(data)}};
  if (op.list) properties["meta"] = Ref("#/definitions/Pagination");
  json::object part{{"type", "object"}, {"properties", std::move(properties)}};
  // Response itself does not require `data` or `meta`, as some replies lack them; a route that
  // promises them adds the requirement in its own part.
  if (op.data_always) part["required"] = op.list ? json::array{"data", "meta"} : json::array{"data"};
  return {{"allOf", json::array{Ref("#/definitions/Response"), std::move(part)}}};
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
    // The closing brace needs no case of its own: it falls into the branch below, which drops it
    // and raises the next letter.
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

json::array MediaTypes(std::string_view list) {
  json::array out;
  // For "application/json, text/csv" the first comma is at 16, the next piece starts at 17 and its
  // leading space is removed. Empty pieces add nothing, so a trailing comma does no harm. Only
  // leading spaces are trimmed.
  for (size_t i = 0; i < list.size();) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view type = list.substr(i, comma - i);
    while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
    if (!type.empty()) out.emplace_back(type);
    i = comma + 1;
  }
  return out;
}

bool Contains(const json::array& values, std::string_view value) {
  // An exact match: "application/json; charset=utf-8" would not count as "application/json".
  for (const json::value& v : values)
    if (v.is_string() && v.get_string() == value) return true;
  return false;
}

json::object Answer(std::string_view description, ErrorBody body) {
  json::object out{{"description", description}};
  // Any other body kind leaves the answer without a schema, which suits replies that are not one
  // of the two JSON forms.
  if (body == ErrorBody::kEnvelope) out["schema"] = Ref("#/definitions/Response");
  else if (body == ErrorBody::kFileError) out["schema"] = Ref("#/definitions/FileError");
  return out;
}

// Every status the operation answers: success, then what its declaration implies, then what the
// route says it answers itself (which takes the place of an implied one).
json::object Responses(const Operation& op, Definitions& defs) {
  // Keyed by status, so each code has one answer and a later assignment replaces an earlier one.
  // The order of the steps below therefore decides which text wins.
  json::object responses;
  json::object ok{{"description", op.success.empty() ? std::string("OK") : op.success}};
  const json::array produces = MediaTypes(op.produces);
  // Tested before the media types, so a streamed route shows its success as a file even if it also
  // lists JSON. A route that is neither streamed nor JSON gets a 200 without a schema.
  if (op.streamed) {
    ok["schema"] = json::object{{"type", "file"}};
    responses["206"] = json::object{{"description", "the requested range of the bytes (Range)"}, {"schema", json::object{{"type", "file"}}}};
    responses["304"] = json::object{{"description", "not modified (If-None-Match, If-Modified-Since)"}};
    responses["416"] = json::object{{"description", "the range lies outside the bytes"}};
  } else if (Contains(produces, "application/json")) {
    ok["schema"] = SuccessSchema(op, defs);
  }
  responses["200"] = std::move(ok);
  // Any kind of input can be unreadable or too large, while the field-rule answer 422 below is
  // implied only for a body record.
  const bool input = op.body || op.form || !op.files.empty();
  if (input) {
    responses["400"] = Answer("the body cannot be read (a malformed form, a text holding a NUL byte)", ErrorBody::kEnvelope);
    responses["413"] = Answer("the body is larger than the configured limit", ErrorBody::kEnvelope);
  }
  if (op.body) responses["422"] = Answer("a field failed its rules: one message per field", ErrorBody::kEnvelope);
  const Access access = op.access();
  // NeedsToken also covers an undeclared rule, which is treated as staff. A route that checks its
  // caller itself gets no implied 401 and has to list its refusals among its outcomes.
  if (NeedsToken(access))
    responses["401"] = Answer("no bearer token of an active user (checked when access rules are enforced)", ErrorBody::kEnvelope);
  const bool admin = access == Access::kAdmin || access == Access::kAdminOrSelf || access == Access::kAdminOrFirstUser;
  // Every unsafe method can answer 403, since CSRF protection applies whatever the access rule is.
  // The reasons are strung together in one text because a status can hold only one description.
  if (IsUnsafe(op.method)) {
    std::string refusals = admin ? "the caller is not an administrator (the envelope); or, " : "";
    if (op.rule->owner)
      refusals += "with [auth] own-records-only, the record is another user's (the envelope); or, ";
    if (op.rule->author)
      refusals += "with [auth] no-self-approval, the work is the caller's own (the envelope); or, ";
    responses["403"] = json::object{
        {"description",
         refusals + "with CSRF protection on, a missing or wrong X-Csrf-Token ({\"error\": text})"},
        {"schema", Ref("#/definitions/Refusal")}};
  } else if (admin) {
    responses["403"] = Answer("the caller is not an administrator", ErrorBody::kEnvelope);
  }
  responses["429"] = json::object{{"description", "Too Many Requests (text/plain) from the rate limiter, when it is on"}};
  if (op.errors == ErrorBody::kFileError)
    responses["500"] = Answer("the stored bytes cannot be read (a database failure answers the envelope)", op.errors);
  else
    responses["500"] = Answer(std::string("the error's text (a missing record: \"record not found\")") +
                                  (op.streamed ? "; the object store unreachable: {\"error\": true, \"msg\": text}" : ""),
                              ErrorBody::kEnvelope);
  // Must stay last: an outcome declared with, say, 403 replaces the whole implied answer, its
  // schema included, and does not add to its text.
  for (const Outcome& o : op.outcomes) responses[std::to_string(o.status)] = Answer(o.description, o.body);
  return responses;
}

// Who may call the operation and what they may touch, as the running policy enforces it: the
// `x-access` extension, and the same in words as the operation's description.
json::object AccessJson(const Operation& op, const AccessPolicy& policy, std::string& text) {
  // An undeclared rule is published as "staff" because CheckAccess treats kUnset and kStaff alike.
  static constexpr std::pair<Access, std::string_view> kRules[] = {
      {Access::kUnset, "staff"},
      {Access::kPublic, "public"},
      {Access::kStaff, "staff"},
      {Access::kAdmin, "admin"},
      {Access::kAdminOrSelf, "admin-or-self"},
      {Access::kAdminOrFirstUser, "admin-or-first-user"},
      {Access::kChecksItsCaller, "checks-its-caller"},
  };
  // The starting value is the reading for a rule that is not in the table, so a new Access value
  // left out of it is shown as staff.
  std::string_view rule = "staff";
  for (const auto& [access, name] : kRules)
    if (access == op.access()) rule = name;
  // `enforced` alone tells whether the rule is applied; the words written to `text` are the same
  // either way. `text` is an output that the switch sets first and the later steps extend, so the
  // switch must come before them.
  json::object out{{"rule", rule}, {"enforced", policy.enforce}};
  switch (op.access()) {
    case Access::kPublic:
      text = op.rule->published_for_public ? "Anyone; without the bearer token of an active user "
                                             "only published rows (and only the comments, "
                                             "files and links of published, active articles)."
                                           : "Anyone.";
      break;
    case Access::kAdmin:
      text = "Administrators only.";
      break;
    case Access::kAdminOrSelf:
      text = "Administrators, or the user the path names (their own account).";
      break;
    case Access::kAdminOrFirstUser:
      text = "Administrators; anyone while no user exists yet (the first run).";
      break;
    case Access::kChecksItsCaller:
      text = "Checks its caller itself: the bearer token of a user.";
      break;
    default:
      // Serves kStaff and kUnset, the two rules without a case of their own.
      text = "Any active user with a bearer token (staff).";
  }
  // Used only when the route declares no owner lookup: a staff route that changes or deletes a
  // record then says openly that ownership is not looked at. POST is not counted as such a change.
  const bool staff_change = (op.method == "PUT" || op.method == "PATCH" || op.method == "DELETE") &&
                            (op.access() == Access::kStaff || op.access() == Access::kUnset);
  if (op.rule->owner) {
    out["ownRecordsOnly"] = policy.own_records_only;
    text += policy.own_records_only
                ? " Staff may do this only to records they created; administrators to any ([auth] "
                  "own-records-only)."
                : " Any staff user may do this to any record, not only to the ones they created "
                  "([auth] own-records-only is off).";
  } else if (staff_change) {
    text += " Any staff user may do this to any record.";
  }
  if (op.rule->author) {
    // The published key is the opposite of the option: no_self_approval true gives selfApproval
    // false.
    out["selfApproval"] = !policy.no_self_approval;
    text += policy.no_self_approval
                ? " The author of the work may not decide on it ([auth] no-self-approval)."
                : " The author of the work may decide on it, their own article included ([auth] "
                  "no-self-approval is off).";
  }
  if (op.rule->personal) {
    out["personalData"] = true;
    text += " Replies hold users' personal data or tokens (Cache-Control: no-store).";
  }
  return out;
}

json::object OperationJson(const Operation& op, Definitions& defs, const AccessPolicy& policy) {
  json::object out;
  out["operationId"] = OperationId(op);
  out["tags"] = json::array{json::value(op.tag)};
  if (!op.summary.empty()) out["summary"] = op.summary;
  std::string who;
  // AccessJson also fills `who`, so it has to run before the description is set from it.
  out["x-access"] = AccessJson(op, policy, who);
  out["description"] = who;
  json::array produces = MediaTypes(op.produces);
  // The errors of a streamed route are still JSON envelopes, so that type is added to what it
  // produces unless it is already listed.
  if (op.streamed && !Contains(produces, "application/json")) produces.emplace_back("application/json");
  out["produces"] = std::move(produces);
  // Files and form fields become formData parameters, which need multipart. The wider list applies
  // to a body record, which ParseBody can read from any of these types.
  if (!op.files.empty() || op.form) out["consumes"] = json::array{"multipart/form-data"};
  else if (op.body) out["consumes"] = json::array{"application/json", "application/x-www-form-urlencoded",
                                                  "multipart/form-data", "application/xml"};
  // The token is required where the access rule enforces it or the handler checks it itself;
  // a public route that reads a caller when one is sent takes it optionally.
  const json::object bearer{{"Bearer", json::array{}}};
  // The array lists alternatives: the added empty object means that a call without a token is
  // accepted too, and an empty array means that no token is asked for.
  if (NeedsToken(op.access()) || op.access() == Access::kChecksItsCaller) out["security"] = json::array{bearer};
  else if (op.bearer) out["security"] = json::array{bearer, json::object{}};
  else out["security"] = json::array{};
  // Fills `defs` as a side effect, as Responses does, so both must run before the definitions are
  // written out.
  json::array params = Parameters(op, defs);
  if (!params.empty()) out["parameters"] = std::move(params);
  json::object responses = Responses(op, defs);
  out["responses"] = std::move(responses);
  return out;
}

// The definitions that belong to no record. SuccessSchema, Answer and Responses refer to them by
// these literal names, so a rename here must be made there too. Refusal has no `required` list
// because its two possible bodies share no key.
json::object EnvelopeDefinitions() {
  auto integer = [] { return json::object{{"type", "integer"}}; };
  return {
      {"Response",
       json::object{{"type", "object"},
                    {"properties", json::object{{"success", json::object{{"type", "boolean"}}},
                                                {"code", integer()},
                                                {"messages", json::object{{"type", "array"}, {"items", json::object{}}}},
                                                {"data", json::object{}},
                                                {"meta", json::object{}}}},
                    {"required", json::array{"success", "code", "messages"}}}},
      {"FileError",
       json::object{{"type", "object"},
                    {"properties", json::object{{"error", json::object{{"type", "boolean"}}},
                                                {"msg", json::object{{"type", "string"}}}}},
                    {"required", json::array{"error", "msg"}}}},
      // A refusal of an unsafe request: the envelope (the access rule), or CSRF protection's
      // {"error": text}.
      {"Refusal",
       json::object{{"type", "object"},
                    {"properties", json::object{{"success", json::object{{"type", "boolean"}}},
                                                {"code", integer()},
                                                {"messages", json::object{{"type", "array"}, {"items", json::object{}}}},
                                                {"error", json::object{{"type", "string"}}}}}}},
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

// The keys are the names that Parameters puts after "#/parameters/", so the two must change
// together. X-Csrf-Token is marked as not required because the protection can be switched off.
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
      {"Id", json::object{{"name", "id"}, {"in", "path"}, {"type", "integer"}, {"required", true},
                          {"description", "the record's id"}}},
      {"Limit", query("limit", "integer", "rows per page (default 10)")},
      {"Page", query("page", "integer", "page number from 1 (default 1)")},
      {"Sort", query("sort", "string", "\"desc\" (default) or any other value for ascending")},
      {"SortBy", query("sortBy", "string", "column to order by (default id)")},
  };
}

// Adds `$ref` names found anywhere in `schema` to `out`, following each into its definition.
void Reach(const json::value& schema, const json::object& definitions, std::set<std::string>& out) {
  if (const json::array* items = schema.if_array()) {
    for (const json::value& v : *items) Reach(v, definitions, out);
    return;
  }
  const json::object* object = schema.if_object();
  if (!object) return;
  if (const json::value* ref = object->if_contains("$ref"); ref && ref->is_string()) {
    // Assumes a reference into the definitions; the prefix is cut off by its length without being
    // compared.
    const std::string name = std::string(ref->get_string()).substr(std::string_view("#/definitions/").size());
    // A name is followed only the first time it is inserted. This ends the recursion for records
    // that refer to each other: with A holding B and B holding a list of A, the second visit to A
    // stops here.
    if (out.insert(name).second)
      if (const json::value* def = definitions.if_contains(name)) Reach(*def, definitions, out);
  }
  for (const auto& [key, value] : *object) Reach(value, definitions, out);
}

// A record sent as a reply always carries its keys (null where it holds nothing), so they are
// all `required`, but those its route leaves out. A record that is also read from a request
// keeps the request's rules.
void MarkAlwaysWritten(const std::deque<Operation>& ops, Definitions& defs) {
  // Both sets are filled over all operations before any definition is changed, since a record sent
  // by one route may be read as a body by another.
  std::set<std::string> replies, requests;
  for (const Operation& op : ops) {
    if (op.reply) Reach(op.reply(defs), defs.Json(), replies);
    if (op.body) Reach(op.body(defs), defs.Json(), requests);
  }
  for (const std::string& name : replies) {
    // A record used both ways keeps the `required` list of its request, or clients would be told
    // to send keys that the server does not ask for.
    if (requests.contains(name)) continue;
    const json::value* always = defs.AlwaysWritten().if_contains(name);
    json::value* def = defs.Json().if_contains(name);
    // Skips a name that has no list of written keys or no definition any more, as when
    // FieldParameters has erased a record that is also a query.
    if (!always || !def) continue;
    // The schema dialect of Swagger 2.0 does not allow an empty `required` list, so with no such
    // keys the entry is removed instead.
    if (always->as_array().empty()) def->as_object().erase("required");
    else def->as_object()["required"] = *always;
  }
}

}  // namespace

std::string Document::Render() const {
  Definitions defs;
  // Assigns the whole object, so it has to come before any record is entered, or those definitions
  // would be lost.
  defs.Json() = EnvelopeDefinitions();
  json::object paths;
  for (const Operation& op : ops_) {
    std::string method = op.method;
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Methods on the same path share one entry: GET and POST on "/users" become the keys "get" and
    // "post" of a single object. A new key starts as null and is made an object on its first use.
    json::value& path = paths[SwaggerPath(op.path)];
    if (!path.is_object()) path = json::object{};
    path.as_object()[method] = OperationJson(op, defs, policy_);
  }
  // Needs the definitions of every operation, so it follows the loop, and it must finish before
  // they are moved into the document below.
  MarkAlwaysWritten(ops_, defs);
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
  // The type is tested because the recursion also meets objects in which "properties" may be an
  // ordinary key with some other value.
  if (const json::value* properties = object->if_contains("properties"); properties && properties->is_object()) {
    for (const auto& [key, property] : properties->get_object()) {
      // Only the boolean true counts, which is what ApplyRules writes for a kSecret rule.
      const json::value* secret = property.is_object() ? property.get_object().if_contains("x-writeOnly") : nullptr;
      if (secret && secret->is_bool() && secret->get_bool()) out.emplace(key);
    }
  }
  // Goes on into every value, so secret fields of inline nested objects are found too. References
  // are not followed; the records they name are found as entries of the same definitions object.
  for (const auto& [key, value] : *object) CollectSecretFields(value, out);
}

}  // namespace

std::vector<std::string> Document::SecretFields() const {
  Definitions defs;
  for (const Operation& op : ops_) {
    // Called only for the side effect of entering the record in `defs`; the returned reference is
    // not used. Unlike in FieldParameters, the query records stay in the definitions, so their
    // fields are searched as well.
    for (SchemaFn schema : {op.body, op.query, op.reply})
      if (schema) schema(defs);
  }
  // The set makes the result sorted and free of repeats. Only the field's name is kept: a secret
  // "password" in two records is returned once, without saying which record it came from.
  std::set<std::string> names;
  CollectSecretFields(defs.Json(), names);
  return {names.begin(), names.end()};
}

}  // namespace api
