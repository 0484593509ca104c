// The standard endpoints every resource offers, written once. A module's route table reads:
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
#include "platform/api/pagination.h"
#include "platform/api/record.h"
#include "platform/api/response.h"
#include "platform/http/context.h"

namespace api {

// Reads the query keys a record declares (its filters as raw texts).
template <class T>
T FromQuery(const http::Ctx& c) {
  T record{};
  auto reader = [&c](std::string_view key, std::string& m, auto&&...) {
    if (c.HasQuery(key)) m = std::string(c.Query(key));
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

// GET list. Without a QueryContext the service receives the Pagination; with one, the filters
// read from the query converted by ToParamRequest(), whose `pagination` is filled here.
template <class QueryContext = void, class Service>
http::Handler ListRoute(Service& service, std::string message) {
  return [&service, message](http::Ctx& c) {
    if constexpr (std::is_void_v<QueryContext>) {
      Pagination p = Paginate(c);
      auto rows = service.All(p);
      Ok(c, message, ToJsonArray(rows), ToJson(p));
    } else {
      auto query = FromQuery<QueryContext>(c).ToParamRequest();
      query.pagination = Paginate(c);
      auto rows = service.All(query);
      Ok(c, message, ToJsonArray(rows), ToJson(query.pagination));
    }
  };
}

// GET one by its numeric id.
template <class Service>
http::Handler ShowRoute(Service& service, std::string message) {
  return [&service, message](http::Ctx& c) {
    const uint64_t id = ParseId(c.Param("id"));
    Ok(c, message, ToJson(service.Show(id)));
  };
}

// POST: validate the body, then create; the reply carries what Save returns, if anything.
template <class CreateRequest, class Service>
http::Handler CreateRoute(Service& service, std::string message) {
  return [&service, message](http::Ctx& c) {
    auto request = ParseAndValidate<CreateRequest>(c);
    using Stored = decltype(service.Save(request));
    if constexpr (std::is_void_v<Stored>) {
      service.Save(request);
      Ok(c, message);
    } else {
      Ok(c, message, ToJson(service.Save(request)));
    }
  };
}

// PUT by id: the id is read before the body.
template <class UpdateRequest, class Service>
http::Handler UpdateRoute(Service& service, std::string message) {
  return [&service, message](http::Ctx& c) {
    const uint64_t id = ParseId(c.Param("id"));
    auto request = ParseAndValidate<UpdateRequest>(c);
    service.Update(id, request);
    Ok(c, message);
  };
}

// DELETE by id.
template <class Service>
http::Handler DeleteRoute(Service& service, std::string message) {
  return [&service, message](http::Ctx& c) {
    service.Delete(ParseId(c.Param("id")));
    Ok(c, message);
  };
}

}  // namespace api
