// Routes that document themselves. Every route a module registers goes through Routes (or a
// Group of it), which adds the handler to the HTTP router and its operation to the Document,
// so the served API description is made from the route table and cannot drift from it:
//
//   api::Group g = routes.MakeGroup("/provinces");
//   g.Get("/:id", api::ShowRoute(service, "Provinces successfully retrieved"));
//   g.Get("/alias/:alias", handler).Reply<UserLevelsResponse>().Summary("Get a level by alias");
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/api/access.h"
#include "platform/api/schema.h"
#include "platform/http/router.h"

namespace api {

// The body of a reply other than success: the envelope with the error's text, the file routes'
// {"error": true, "msg": text}, or none.
enum class ErrorBody { kEnvelope, kFileError, kNone };

// A status a route answers besides success and the ones its declaration implies (see
// Document::Render).
struct Outcome {
  int status = 0;
  std::string description;
  ErrorBody body = ErrorBody::kEnvelope;
};

// One documented route. The standard route helpers fill in the records; a module adds a
// summary, or declares the records of a route it writes by hand.
struct Operation {
  std::string method;
  std::string path;  // as registered: "/provinces/:id"
  std::string tag;
  std::string summary;
  std::string success;      // what a success reply says
  SchemaFn body = nullptr;   // request body record
  SchemaFn query = nullptr;  // query keys record
  SchemaFn reply = nullptr;  // the record under `data`
  bool list = false;         // data is an array of `reply`, with the paging `meta`
  bool data_always = false;  // every success carries `data` (and a list its `meta`)
  bool bearer = false;       // reads the caller when a token is sent (optional for public routes)
  // Who may call it; shared with the route's handler, which checks it on every request.
  std::shared_ptr<AccessRule> rule = std::make_shared<AccessRule>();
  bool envelope = true;      // the reply is the envelope; else `reply` is the whole body
  std::vector<std::string> files;  // multipart file fields the route reads
  bool files_required = true;      // false: a file is optional (an update keeps the stored one)
  SchemaFn form = nullptr;         // the text fields of the multipart form
  std::vector<Outcome> outcomes;   // statuses beyond the ones the declaration implies
  std::vector<std::pair<std::string, std::string>> notes;  // parameter name -> description
  std::vector<std::pair<std::string, std::vector<std::string>>> values;  // parameter -> its set
  bool uuid_id = false;      // the path's `:id` is a UUID, not an unsigned integer
  std::string produces = "application/json";
  ErrorBody errors = ErrorBody::kEnvelope;  // how its failures are answered
  bool streamed = false;                    // stored bytes, with ranges and conditional requests

  Operation& Summary(std::string text) { summary = std::move(text); return *this; }
  Operation& Success(std::string message) { success = std::move(message); return *this; }
  template <class T> Operation& Body() { body = SchemaFor<T>(); return *this; }
  template <class T> Operation& Query() { query = SchemaFor<T>(); return *this; }
  template <class T> Operation& Reply() { reply = SchemaFor<T>(); list = false; return *this; }
  template <class T> Operation& ReplyList() { reply = SchemaFor<T>(); list = true; return *this; }
  // The text fields of a multipart form (the record the route reads the form into).
  template <class T> Operation& Form() { form = SchemaFor<T>(); return *this; }
  Operation& DataAlways() { data_always = true; return *this; }
  Operation& Bearer() { bearer = true; return *this; }
  // Who may call the route (one of these on every route).
  Operation& Public() { return Rule(Access::kPublic); }
  Operation& Staff() { return Rule(Access::kStaff); }
  Operation& Admin() { return Rule(Access::kAdmin); }
  Operation& AdminOrSelf(std::string param = "id") {
    rule->self_param = std::move(param);
    return Rule(Access::kAdminOrSelf);
  }
  Operation& AdminOrFirstUser() { return Rule(Access::kAdminOrFirstUser); }
  Operation& ChecksItsCaller() { return Rule(Access::kChecksItsCaller); }
  // A write on one record, whose creator `lookup` reads: with [auth] own-records-only, staff may
  // make it on their own records only.
  Operation& OwnedBy(OwnerLookup lookup) {
    rule->owner = std::move(lookup);
    return *this;
  }
  // A decision on a piece of work, whose author `lookup` reads: with [auth] no-self-approval,
  // never by that author.
  Operation& DecidesOn(OwnerLookup lookup) {
    rule->author = std::move(lookup);
    return *this;
  }
  // Replies hold users' personal data or tokens: Cache-Control: no-store.
  Operation& Personal() {
    rule->personal = true;
    return *this;
  }
  // A public read that shows staff more than the public (api::PublishedOnly): unpublished rows,
  // and a list's order by any column (the public's by the keys its row declares
  // SortedForPublic). The token is optional.
  Operation& PublishedForPublic() {
    rule->published_for_public = true;
    bearer = true;
    return Rule(Access::kPublic);
  }
  Access access() const { return rule->access; }

 private:
  Operation& Rule(Access access) {
    rule->access = access;
    return *this;
  }

 public:
  Operation& Raw() { envelope = false; return *this; }
  Operation& Files(std::string field) { files.push_back(std::move(field)); return *this; }
  Operation& FilesOptional() { files_required = false; return *this; }
  Operation& UuidId() { uuid_id = true; return *this; }
  Operation& Produces(std::string type) { produces = std::move(type); return *this; }
  // A route that streams stored bytes of `type` ("image/*"), whole or a range of them, and answers
  // its failures with `failures` (the file routes' {"error": true, "msg": text}, or the envelope).
  Operation& Streams(std::string type, ErrorBody failures = ErrorBody::kFileError) {
    produces = std::move(type);
    errors = failures;
    streamed = true;
    return *this;
  }
  // A status the route answers itself (a refusal, a limit), with the body it sends.
  Operation& Answers(int status, std::string description, ErrorBody body = ErrorBody::kEnvelope) {
    outcomes.push_back({status, std::move(description), body});
    return *this;
  }
  // The fixed set of texts a parameter takes.
  Operation& Values(std::string param, std::vector<std::string> set) {
    values.emplace_back(std::move(param), std::move(set));
    return *this;
  }
  // What a parameter (path, query or form field) means.
  Operation& Describe(std::string param, std::string text) {
    notes.emplace_back(std::move(param), std::move(text));
    return *this;
  }
};

// A handler with what the standard helpers know of it.
struct Route {
  http::Handler handler;
  Operation doc;
};

// Every documented route in registration order.
class Document {
 public:
  Operation& Add(Operation op) { return ops_.emplace_back(std::move(op)); }
  // The access policy the routes apply, which each operation's description states.
  void SetPolicy(const AccessPolicy& policy) { policy_ = policy; }
  const std::deque<Operation>& Operations() const { return ops_; }
  // Routes registered on purpose without documentation ("GET /swagger/*").
  void AddUndocumented(std::string route) { undocumented_.push_back(std::move(route)); }
  const std::vector<std::string>& Undocumented() const { return undocumented_; }

  // The Swagger 2.0 document: no schemes, host and base path left out (the host serving the
  // document, at "/"). Besides success, each operation lists the statuses its declaration
  // implies: 401/403 from its access rule, 400/413/422 for a body or form, 500 with the
  // envelope (or the file routes' error object), 429 from the rate limiter, and what it
  // Answers itself.
  std::string Render() const;

  // The JSON keys of every field the routes' records mark secret (passwords, codes, tokens), in
  // the bodies, queries and replies they declare; sorted, each once.
  std::vector<std::string> SecretFields() const;

 private:
  std::deque<Operation> ops_;  // a deque keeps earlier operations in place while routes are added
  std::vector<std::string> undocumented_;
  AccessPolicy policy_;
};

// The router as modules see it.
class Routes {
 public:
  Routes(http::Router& router, Document& document) : router_(router), document_(document) {}

  // Access rules are enforced with these callers; without them (or with `enforce` false) every
  // route is open, as before the rules existed.
  void EnforceAccess(const CallerResolver* callers, const AccessPolicy& policy) {
    enforcement_->callers = callers;
    enforcement_->enforce = policy.enforce;
    enforcement_->policy = policy;
    document_.SetPolicy(policy);
  }
  // Seconds a shared cache may keep the public's replies to public reads; 0 says nothing.
  void CachePublicReplies(int64_t max_age_seconds) {
    enforcement_->public_max_age = max_age_seconds;
  }

  Operation& Get(std::string_view path, Route route) { return Add("GET", path, std::move(route)); }
  Operation& Post(std::string_view path, Route route) { return Add("POST", path, std::move(route)); }
  Operation& Put(std::string_view path, Route route) { return Add("PUT", path, std::move(route)); }
  Operation& Patch(std::string_view path, Route route) { return Add("PATCH", path, std::move(route)); }
  Operation& Delete(std::string_view path, Route route) { return Add("DELETE", path, std::move(route)); }
  Operation& Get(std::string_view path, http::Handler h) { return Get(path, Route{std::move(h), {}}); }
  Operation& Post(std::string_view path, http::Handler h) { return Post(path, Route{std::move(h), {}}); }
  Operation& Put(std::string_view path, http::Handler h) { return Put(path, Route{std::move(h), {}}); }
  Operation& Patch(std::string_view path, http::Handler h) { return Patch(path, Route{std::move(h), {}}); }
  Operation& Delete(std::string_view path, http::Handler h) { return Delete(path, Route{std::move(h), {}}); }

  // Routes under `prefix`, tagged `tag` ("/custom-static-pages" -> "CustomStaticPages" when
  // none is given).
  class Group MakeGroup(std::string_view prefix, std::string tag = "");

  // A route outside the API (the documentation page itself): registered, never documented.
  void Undocumented(std::string_view method, std::string_view path, http::Handler h) {
    router_.Add(method, path, std::move(h));
    document_.AddUndocumented(std::string(method) + " " + std::string(path));
  }

  http::Router& Router() { return router_; }

 private:
  friend class Group;
  Operation& Add(std::string_view method, std::string_view path, Route route, std::string_view tag = "System");

  http::Router& router_;
  Document& document_;
  // Shared with every handler, which may outlive this object (a test's short-lived Routes).
  struct Enforcement {
    const CallerResolver* callers = nullptr;
    bool enforce = false;
    AccessPolicy policy;
    int64_t public_max_age = 0;
  };
  std::shared_ptr<Enforcement> enforcement_ = std::make_shared<Enforcement>();
};

class Group {
 public:
  Group(Routes& routes, std::string prefix, std::string tag)
      : routes_(routes), prefix_(std::move(prefix)), tag_(std::move(tag)) {}

  Operation& Get(std::string_view path, Route route) { return Add("GET", path, std::move(route)); }
  Operation& Post(std::string_view path, Route route) { return Add("POST", path, std::move(route)); }
  Operation& Put(std::string_view path, Route route) { return Add("PUT", path, std::move(route)); }
  Operation& Patch(std::string_view path, Route route) { return Add("PATCH", path, std::move(route)); }
  Operation& Delete(std::string_view path, Route route) { return Add("DELETE", path, std::move(route)); }
  Operation& Get(std::string_view path, http::Handler h) { return Get(path, Route{std::move(h), {}}); }
  Operation& Post(std::string_view path, http::Handler h) { return Post(path, Route{std::move(h), {}}); }
  Operation& Put(std::string_view path, http::Handler h) { return Put(path, Route{std::move(h), {}}); }
  Operation& Patch(std::string_view path, http::Handler h) { return Patch(path, Route{std::move(h), {}}); }
  Operation& Delete(std::string_view path, http::Handler h) { return Delete(path, Route{std::move(h), {}}); }

 private:
  Operation& Add(std::string_view method, std::string_view path, Route route) {
    return routes_.Add(method, prefix_ + std::string(path), std::move(route), tag_);
  }
  Routes& routes_;
  std::string prefix_;
  std::string tag_;
};

// "/provinces/:id" -> "/provinces/{id}"; a trailing "/" is dropped ("/provinces/" -> "/provinces");
// a wildcard remainder is named path ("/products/viewer/*" -> "/products/viewer/{path}").
std::string SwaggerPath(std::string_view path);

}  // namespace api
