// The standard endpoints every resource offers, written once; each fills in its own
// documentation from the records it handles. A module's route table reads:
//
//   g.Get("/", api::ListRoute(service, "Provinces list successfully retrieved"));
//   g.Get("/:id", api::ShowRoute(service, "Provinces successfully retrieved"));
//   g.Post("/", api::CreateRoute<ProvincesCreateRequest>(service, "Provinces successfully created"));
//   g.Put("/:id", api::UpdateRoute<ProvincesUpdateRequest>(service, "Provinces successfully updated"));
//   g.Delete("/:id", api::DeleteRoute(service, "Provinces successfully deleted"));
#pragma once

#include <string>
#include <type_traits>

#include "platform/api/body.h"
#include "platform/api/document.h"
#include "platform/api/pagination.h"
#include "platform/records/record.h"
#include "platform/api/response.h"
#include "platform/http/context.h"
#include "platform/log/logger.h"

namespace api {

// Reads the query keys a record declares: a text as sent (empty when absent), a flag, an id
// (unsigned) or a number read as the API reads each (ParseBool, ParseId, ParseInt), so a key
// that is absent or malformed is refused with the same message a route reading it by hand gave.
template <class T>
T FromQuery(const http::Ctx& c) {
  T record{};
  auto reader = [&c](std::string_view key, auto& m, auto&&...) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::string>) {
      if (c.HasQuery(key)) m = std::string(c.Query(key));
    } else if constexpr (std::is_same_v<M, bool>) {
      m = ParseBool(c.Query(key));
    } else if constexpr (std::is_same_v<M, uint64_t>) {
      m = ParseId(c.Query(key));
    } else if constexpr (std::is_same_v<M, int64_t>) {
      m = ParseInt(c.Query(key));
    } else {
      static_assert(!sizeof(M*), "a query key is read as text, a flag, an id (uint64_t) or a number (int64_t)");
    }
  };
  record.Fields(reader);
  return record;
}

// Text filters: an empty text is absent.
inline std::optional<std::string> TextFilter(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  return raw;
}
// Numeric filters: absent unless the text is a decimal integer.
std::optional<int64_t> IntFilter(const std::string& raw);
// Boolean filters: absent unless the text is one of the twelve boolean forms.
std::optional<bool> BoolFilter(const std::string& raw);

// The request as the create and update routes log it, secrets left out.
template <class Request>
void LogRequest(const Request& request) {
  logging::Default().Info().Json("data", records::ToLogJson(request)).Msg("");
}

// A service's list or create that needs the caller takes the request's Bearer as its last
// argument (All(query, bearer), Save(request, bearer)); the route hands it over and documents
// the bearer token.
template <class Service, class Query>
inline constexpr bool kListTakesCaller = requires(Service& s, Query& q, const Bearer& b) { s.All(q, b); };
template <class Service, class Request>
inline constexpr bool kSaveTakesCaller = requires(Service& s, const Request& r, const Bearer& b) { s.Save(r, b); };

// A list whose query has no filters to carry the public's view takes it as its last argument.
template <class Service, class Query>
inline constexpr bool kListTakesPublished = requires(Service& s, Query& q) {
  s.All(q, Published{});
};

template <class Service, class Query>
auto List(Service& service, const http::Ctx& c, Query& query) {
  if constexpr (kListTakesCaller<Service, Query>) return service.All(query, BearerOf(c));
  else if constexpr (kListTakesPublished<Service, Query>)
    return service.All(query, Published{PublishedOnly(c)});
  else return service.All(query);
}
template <class Service, class Request>
decltype(auto) Create(Service& service, const http::Ctx& c, const Request& request) {
  if constexpr (kSaveTakesCaller<Service, Request>) return service.Save(request, BearerOf(c));
  else return service.Save(request);
}

// A list's filters or a service's Show that can leave unpublished rows out for the public.
template <class Query>
inline constexpr bool kQueryHidesUnpublished = requires(Query& q) { q.published_only = true; };
template <class Service>
inline constexpr bool kShowHidesUnpublished = requires(Service& s) { s.Show(uint64_t{}, api::Published{}); };

// What a list's service receives: the Pagination, or the filters of a query context.
template <class QueryContext>
struct ListQuery {
  using type = decltype(std::declval<QueryContext>().ToParamRequest());
};
template <>
struct ListQuery<void> {
  using type = Pagination;
};

// GET list. Without a QueryContext the service receives the Pagination; with one, the filters
// read from the query converted by ToParamRequest(), whose `pagination` is filled here. A key
// that breaks its rules (v("q", q, "max=200")) is answered 422 with the field map, as a body is.
template <class QueryContext = void, class Service>
Route ListRoute(Service& service, std::string message) {
  using Query = typename ListQuery<QueryContext>::type;
  Route route{[&service, message](http::Ctx& c) {
                if constexpr (std::is_void_v<QueryContext>) {
                  Pagination p = Paginate(c);
                  auto rows = List(service, c, p);
                  Ok(c, message, records::ToJsonArray(rows), ToJson(p));
                } else {
                  QueryContext keys = FromQuery<QueryContext>(c);
                  if (records::FieldErrors errors = records::Validate(keys); !errors.empty())
                    throw ValidationError(std::move(errors));
                  auto query = keys.ToParamRequest();
                  query.pagination = Paginate(c);
                  if constexpr (kQueryHidesUnpublished<decltype(query)>) query.published_only = PublishedOnly(c);
                  auto rows = List(service, c, query);
                  Ok(c, message, records::ToJsonArray(rows), ToJson(query.pagination));
                }
              },
              {}};
  using Rows = decltype(List(service, std::declval<http::Ctx&>(), std::declval<Query&>()));
  route.doc.ReplyList<typename Rows::value_type>();
  route.doc.Query<QueryContext>();
  if constexpr (kListTakesCaller<Service, Query>) route.doc.Bearer();
  route.doc.DataAlways().Success(message).Summary("List");
  return route;
}

// GET one by its numeric id.
template <class Service>
Route ShowRoute(Service& service, std::string message) {
  Route route{[&service, message](http::Ctx& c) {
                const uint64_t id = ParseId(c.Param("id"));
                if constexpr (kShowHidesUnpublished<Service>)
                  Ok(c, message, records::ToJson(service.Show(id, Published{PublishedOnly(c)})));
                else
                  Ok(c, message, records::ToJson(service.Show(id)));
              },
              {}};
  if constexpr (kShowHidesUnpublished<Service>) route.doc.Reply<decltype(service.Show(uint64_t{}, Published{}))>();
  else route.doc.Reply<decltype(service.Show(uint64_t{}))>();
  route.doc.DataAlways().Success(message).Summary("Get one by id");
  return route;
}

// POST: validate the body, log it, then create; the reply carries what Save returns, if
// anything.
template <class CreateRequest, class Service>
Route CreateRoute(Service& service, std::string message) {
  using Stored = decltype(Create(service, std::declval<http::Ctx&>(), std::declval<const CreateRequest&>()));
  Route route{[&service, message](http::Ctx& c) {
                auto request = ParseAndValidate<CreateRequest>(c);
                LogRequest(request);
                if constexpr (std::is_void_v<Stored>) {
                  Create(service, c, request);
                  Ok(c, message);
                } else {
                  Ok(c, message, records::ToJson(Create(service, c, request)));
                }
              },
              {}};
  route.doc.Body<CreateRequest>();
  route.doc.Reply<Stored>();
  if constexpr (!std::is_void_v<Stored>) route.doc.DataAlways();
  if constexpr (kSaveTakesCaller<Service, CreateRequest>) route.doc.Bearer();
  route.doc.Success(message).Summary("Create");
  return route;
}

// PUT by id: the id is read before the body, which is logged.
template <class UpdateRequest, class Service>
Route UpdateRoute(Service& service, std::string message) {
  Route route{[&service, message](http::Ctx& c) {
                const uint64_t id = ParseId(c.Param("id"));
                auto request = ParseAndValidate<UpdateRequest>(c);
                LogRequest(request);
                service.Update(id, request);
                Ok(c, message);
              },
              {}};
  route.doc.Body<UpdateRequest>();
  route.doc.Success(message).Summary("Update by id");
  return route;
}

// Any route that takes a body record: validates and logs it, then `act(c, request)` replies.
template <class Request, class Act>
Route BodyRoute(Act act) {
  Route route{[act = std::move(act)](http::Ctx& c) {
                const auto request = ParseAndValidate<Request>(c);
                LogRequest(request);
                act(c, request);
              },
              {}};
  route.doc.Body<Request>();
  return route;
}

// DELETE by id.
template <class Service>
Route DeleteRoute(Service& service, std::string message) {
  Route route{[&service, message](http::Ctx& c) {
                service.Delete(ParseId(c.Param("id")));
                Ok(c, message);
              },
              {}};
  route.doc.Success(message).Summary("Delete by id");
  return route;
}

}  // namespace api
