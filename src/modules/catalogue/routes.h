// The routes of the catalogue's media records beside the standard list, show and delete. A
// member's route table reads:
//
//   g.Get("/", api::ListRoute<BannersQueryRequestContext>(service, "Banners list successfully retrieved"));
//   g.Get("/viewer/:filename", catalogue::ViewerRoute(service));
//   g.Post("/", catalogue::FormCreateRoute<BannersCreateRequest>(service, "Banner successfully created",
//                                                                {{"title", "Title is required"}}));
//   g.Put("/:id/approve", catalogue::ApproveRoute(service, "Banner successfully approved"));
//
// Refusals are replies with success false and status 200; what a service throws goes to the
// error handler. The approval acts check their caller themselves, with the refusals their
// records give; every other route states its access rule in the member's table.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "modules/catalogue/catalogue.h"
#include "platform/api/routes.h"

namespace catalogue {

// A refusal: success false with status 200.
void Refuse(http::Ctx& c, std::string_view message);
// Whether the body is a multipart form that parses.
bool IsMultipart(http::Ctx& c);

// A form route's refusal when field `key` could not be read or fails its rules (required).
struct Refusal {
  std::string_view key;
  std::string_view message;
};

// The record of the reject body: {"message": text or null}.
struct RejectRequest {
  std::optional<std::string> message;
  template <class V>
  void Fields(V& v) {
    v("message", message);
  }
};

struct CommentRequest {
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("message", message);
  }
};

// The request of a multipart form, logged; none when the route has replied with a refusal:
// "Failed to parse form data" for a body that is no multipart form, else the first of
// `refusals` that applies.
template <class Request>
std::optional<Request> ReadFormRequest(http::Ctx& c, const std::vector<Refusal>& refusals) {
  if (!IsMultipart(c)) {
    Refuse(c, "Failed to parse form data");
    return std::nullopt;
  }
  Request request{};
  const std::vector<std::string> unreadable = ReadForm(c.FormBody(), request);
  const records::FieldErrors failing = records::Validate(request);
  for (const Refusal& r : refusals) {
    if (std::ranges::find(unreadable, r.key) != unreadable.end() ||
        failing.contains(records::PascalName(r.key))) {
      Refuse(c, r.message);
      return std::nullopt;
    }
  }
  api::LogRequest(request);
  return request;
}

template <class Service>
using ReplyOf = decltype(std::declval<Service&>().Show(uint64_t{}));

// POST from a multipart form with its picture under "file".
template <class Request, class Service>
api::Route FormCreateRoute(Service& service, std::string message, std::vector<Refusal> refusals) {
  api::Route route{[&service, message, refusals](http::Ctx& c) {
                     if (const std::optional<Request> request = ReadFormRequest<Request>(c, refusals))
                       api::Ok(c, message, records::ToJson(service.Save(c.FormBody(), *request)));
                   },
                   {}};
  route.doc.Reply<ReplyOf<Service>>();
  route.doc.Form<Request>().Files("file").FilesOptional().Success(message).Summary("Create from a multipart form");
  return route;
}

// PUT by id from a multipart form; a picture under "file" replaces the record's.
template <class Request, class Service>
api::Route FormUpdateRoute(Service& service, std::string message, std::vector<Refusal> refusals = {}) {
  api::Route route{[&service, message, refusals](http::Ctx& c) {
                     const uint64_t id = api::ParseId(c.Param("id"));
                     if (const std::optional<Request> request = ReadFormRequest<Request>(c, refusals))
                       api::Ok(c, message, records::ToJson(service.Update(c.FormBody(), id, *request)));
                   },
                   {}};
  route.doc.Reply<ReplyOf<Service>>();
  route.doc.Form<Request>().Files("file").FilesOptional().Success(message).Summary(
      "Update by id from a multipart form (the fields given)");
  return route;
}

// PUT by id from a JSON body.
template <class Request, class Service>
api::Route JsonUpdateRoute(Service& service, std::string message) {
  api::Route route{[&service, message](http::Ctx& c) {
                     const uint64_t id = api::ParseId(c.Param("id"));
                     const auto request = api::ParseAndValidate<Request>(c);
                     api::LogRequest(request);
                     api::Ok(c, message, records::ToJson(service.Update(id, request)));
                   },
                   {}};
  route.doc.Body<Request>();
  route.doc.Reply<ReplyOf<Service>>();
  route.doc.Success(message).Summary("Update by id (the fields given)");
  return route;
}

// GET /viewer/:filename: the picture's bytes.
template <class Service>
api::Route ViewerRoute(Service& service) {
  api::Route route{[&service](http::Ctx& c) {
                     resource::SendStored(c, service.Viewer(c.Param("filename"), resource::ViewerRequest(c)));
                   },
                   {}};
  resource::OffersVariants(route.doc.Streams("image/*")
      .Answers(404, "no active record has this picture", api::ErrorBody::kFileError)
      .Describe("filename", "the picture's file name, as the record's URL ends")
      .Summary("The picture of an active record, by its file name"));
  return route;
}

template <class Service>
api::Route ApproveRoute(Service& service, std::string message) {
  api::Route route{[&service, message](http::Ctx& c) {
                     const uint64_t id = api::ParseId(c.Param("id"));
                     const api::Bearer bearer = api::BearerOf(c);
                     if (!bearer.sent) return Refuse(c, "Unauthorized: token not found");
                     api::Ok(c, message, records::ToJson(service.Approve(id, bearer)));
                   },
                   {}};
  route.doc.Reply<ReplyOf<Service>>();
  route.doc.Bearer().Success(message).Summary("Approve (administrators)").ChecksItsCaller();
  return route;
}

// A body that does not parse is taken as no message.
template <class Service>
api::Route RejectRoute(Service& service, std::string message) {
  api::Route route{[&service, message](http::Ctx& c) {
                     const uint64_t id = api::ParseId(c.Param("id"));
                     if (c.Header("Authorization").empty()) return Refuse(c, "Unauthorized: token not found");
                     RejectRequest body;
                     try {
                       api::ParseBody(c, body);
                     } catch (const std::exception&) {
                       body.message.reset();
                     }
                     api::Ok(c, message, records::ToJson(service.Reject(id, api::BearerOf(c), body.message)));
                   },
                   {}};
  route.doc.Reply<ReplyOf<Service>>();
  route.doc.Bearer()
      .Body<RejectRequest>()
      .Success(message)
      .Summary("Reject with an optional reason (administrators)")
      .ChecksItsCaller();
  return route;
}

template <class Service>
api::Route CommentRoute(Service& service, std::string message) {
  api::Route route{[&service, message](http::Ctx& c) {
                     const uint64_t id = api::ParseId(c.Param("id"));
                     if (c.Header("Authorization").empty()) return Refuse(c, "Unauthorized");
                     CommentRequest body;
                     try {
                       api::ParseBody(c, body);
                     } catch (const std::exception&) {
                       return Refuse(c, "Invalid request");
                     }
                     api::Ok(c, message, records::ToJson(service.Comment(id, api::BearerOf(c), body.message)));
                   },
                   {}};
  route.doc.Reply<ReplyOf<Service>>();
  route.doc.Bearer()
      .Body<CommentRequest>()
      .Success(message)
      .Summary("Comment on a record (administrators)")
      .ChecksItsCaller();
  return route;
}

}  // namespace catalogue
