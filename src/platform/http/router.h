// Routing: one ordered stack of middleware and routes, matched in registration order.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace http {

class Group;

class Router {
 public:
  // Middleware for every path under `prefix` ("" or "/" for all paths).
  void Use(Handler handler) { Use("/", std::move(handler)); }
  void Use(std::string_view prefix, Handler handler);
  // `guard`, when given, is the route's access check: Admit runs it from the request head alone.
  void Add(std::string_view method, std::string_view path, Handler handler, Handler guard = nullptr);
  void Get(std::string_view path, Handler h) { Add("GET", path, std::move(h)); }
  void Post(std::string_view path, Handler h) { Add("POST", path, std::move(h)); }
  void Put(std::string_view path, Handler h) { Add("PUT", path, std::move(h)); }
  void Patch(std::string_view path, Handler h) { Add("PATCH", path, std::move(h)); }
  void Delete(std::string_view path, Handler h) { Add("DELETE", path, std::move(h)); }
  Group MakeGroup(std::string_view prefix);

  // Answers every error a handler throws.
  void SetErrorHandler(std::function<void(Ctx&, std::exception_ptr)> handler) {
    error_handler_ = std::move(handler);
  }

  // Runs the chain for one request; never throws.
  ResponseData Dispatch(const RequestData& request) const;
  // Runs the guard of the route that will serve `request` from its head, before any body byte
  // is read. Returns the refusal to answer, or nothing: then what the guard stored as
  // request-local values (with kAdmittedLocal) goes with the request into Dispatch, and the
  // route need not check again.
  std::optional<ResponseData> Admit(RequestData& request) const;
  // Answers a request the server refused before routing (body too large, bad syntax, ...).
  ResponseData Refuse(const RequestData& request, const HttpError& error) const;

  size_t HandlerCount() const { return layers_.size(); }

  // The routes in registration order: Ctx::Route() and RouteOf give indexes into this list.
  struct RouteInfo {
    std::string method;
    std::string pattern;
  };
  std::vector<RouteInfo> Routes() const;
  // The route that serves `ctx`'s method and path (HEAD as GET), whether or not it ran: for a
  // request answered before routing (a limiter's refusal). -1 when no route does.
  int RouteOf(Ctx& ctx) const;
  // "METHOD path" lines in registration order, for the route table print.
  std::vector<std::string> RouteTable() const;

 private:
  struct Layer {
    std::string method;  // empty for middleware
    std::string pattern;
    std::vector<std::string> segments;  // "" segments never appear; ":x" params; "*" rest
    bool prefix = false;                // middleware: matches the pattern and everything under it
    Handler handler;
    Handler guard;                      // routes: the access check Admit runs early
    int route = -1;                     // routes: the index in Routes()
  };
  bool Match(const Layer& layer, Ctx& ctx) const;
  // The first route that matches; it is the one RunNext reaches, middleware passing requests on.
  const Layer* FindRoute(Ctx& ctx) const;
  void RunNext(Ctx& ctx) const;
  ResponseData Run(const RequestData& request, const std::function<void(Ctx&)>& body) const;

  std::vector<Layer> layers_;
  int routes_ = 0;
  std::function<void(Ctx&, std::exception_ptr)> error_handler_;

  friend class Ctx;
};

// A route group: paths are joined to its prefix.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Get(std::string_view path, Handler h) { router_.Get(Join(path), std::move(h)); }
  void Post(std::string_view path, Handler h) { router_.Post(Join(path), std::move(h)); }
  void Put(std::string_view path, Handler h) { router_.Put(Join(path), std::move(h)); }
  void Patch(std::string_view path, Handler h) { router_.Patch(Join(path), std::move(h)); }
  void Delete(std::string_view path, Handler h) { router_.Delete(Join(path), std::move(h)); }
  Group MakeGroup(std::string_view prefix) { return Group(router_, Join(prefix)); }

 private:
  std::string Join(std::string_view path) const { return prefix_ + std::string(path); }
  Router& router_;
  std::string prefix_;
};

}  // namespace http
