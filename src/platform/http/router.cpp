/*
 * Keeps middleware and routes in one ordered list and runs each request through it. Dispatch walks
 * the list with RunNext, which stops at the first matching layer; later layers run only if that
 * handler passes the request on. Admit comes earlier, finding the route with the same Match and
 * running only its guard. Both go through Run, which turns exceptions into replies. Nothing here
 * locks, so registration must be over before several threads serve requests.
 */
#include "platform/http/router.h"

namespace http {
namespace {

// Empty pieces are dropped: "/a//b/" gives "a" and "b", while "" and "/" give no segments. Match
// reads the first character of each segment and relies on none being empty.
std::vector<std::string> SplitPattern(std::string_view pattern) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pattern.size()) {
    const size_t j = pattern.find('/', i);
    const size_t end = j == std::string_view::npos ? pattern.size() : j;
    if (end > i) out.emplace_back(pattern.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

void Router::Use(std::string_view prefix, Handler handler) {
  // The empty method is what marks a layer as middleware, and its route stays -1. A prefix of "/"
  // has no segments and so matches every path.
  layers_.push_back(Layer{.method = "",
                          .pattern = std::string(prefix),
                          .segments = SplitPattern(prefix),
                          .prefix = true,
                          .handler = std::move(handler)});
}

void Router::Add(std::string_view method, std::string_view path, Handler handler, Handler guard) {
  // The number counts routes only, not middleware, so it agrees with the list Routes() builds.
  // After Use, Get, Use, Post, the two routes are 0 and 1, though they sit at positions 1 and 3.
  layers_.push_back(Layer{.method = std::string(method),
                          .pattern = std::string(path),
                          .segments = SplitPattern(path),
                          .prefix = false,
                          .handler = std::move(handler),
                          .guard = std::move(guard),
                          .route = routes_++});
}

Group Router::MakeGroup(std::string_view prefix) { return Group(*this, std::string(prefix)); }

std::vector<std::string> Router::RouteTable() const {
  std::vector<std::string> out;
  for (const Layer& l : layers_) {
    out.push_back((l.method.empty() ? std::string("USE") : l.method) + "\t" +
                  (l.pattern.empty() ? std::string("/") : l.pattern));
  }
  return out;
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(static_cast<size_t>(routes_));
  for (const Layer& l : layers_)
    if (l.route >= 0) out.push_back({l.method, l.pattern});
  return out;
}

// A match also leaves the route's parameters in `ctx`, so a guard run by Admit can read them. The
// pointer leads into layers_ and would dangle if a layer were added.
const Router::Layer* Router::FindRoute(Ctx& ctx) const {
  std::string_view method = ctx.Method();
  if (method == "HEAD") method = "GET";
  for (const Layer& layer : layers_)
    if (!layer.method.empty() && layer.method == method && Match(layer, ctx)) return &layer;
  return nullptr;
}

int Router::RouteOf(Ctx& ctx) const {
  const Layer* layer = FindRoute(ctx);
  return layer ? layer->route : -1;
}

// Matches the path of `ctx` against `layer` and, on success, records its parameters.
bool Router::Match(const Layer& layer, Ctx& ctx) const {
  const auto& segs = ctx.Segments();
  const auto& pat = layer.segments;
  // Gathered aside so that a failed match leaves the parameters in `ctx` as they were. The names
  // are views into the layer's own segments.
  std::vector<std::pair<std::string_view, std::string_view>> params;
  size_t i = 0;
  for (; i < pat.size(); ++i) {
    const std::string& p = pat[i];
    if (p == "*") {
      // The rest of the path, possibly empty.
      std::string_view rest;
      if (i < segs.size()) {
        const std::string_view path = ctx.Path();
        const size_t start = static_cast<size_t>(segs[i].data() - path.data());
        rest = path.substr(start);
      }
      params.emplace_back("*", rest);
      ctx.SetParams(std::move(params));
      return true;
    }
    if (i >= segs.size()) return false;
    if (p[0] == ':') {
      params.emplace_back(std::string_view(p).substr(1), segs[i]);
    } else if (!IEquals(p, segs[i])) {
      return false;
    }
  }
  // A route must use up the whole path, middleware need not: "/api" as a prefix covers "/api/x",
  // but not "/apix", since whole segments are compared.
  if (!layer.prefix && i != segs.size()) return false;
  ctx.SetParams(std::move(params));
  return true;
}

void Router::RunNext(Ctx& ctx) const {
  std::string_view method = ctx.Method();
  if (method == "HEAD") method = "GET";
  while (ctx.next_layer_ < layers_.size()) {
    // The index moves on before the handler runs, so a nested RunNext resumes after this layer
    // instead of repeating it.
    const Layer& layer = layers_[ctx.next_layer_++];
    if (!layer.method.empty() && layer.method != method) continue;
    if (!Match(layer, ctx)) continue;
    if (layer.route >= 0) ctx.route_ = layer.route;
    layer.handler(ctx);
    return;
  }
  // Nothing left: tell an unknown path from a known path with another method.
  ctx.route_ = -1;
  // Starts again from the first layer and looks only at routes of other methods: a POST to a path
  // that has just a GET route ends in 405, not 404.
  for (const Layer& layer : layers_) {
    if (layer.method.empty() || layer.method == method) continue;
    if (Match(layer, ctx)) throw HttpError(405, "Method Not Allowed");
  }
  std::string_view raw_path = ctx.OriginalUrl();
  // The query is left out of the message, and the path is escaped because it comes from the
  // client.
  raw_path = raw_path.substr(0, raw_path.find('?'));
  throw HttpError(404, "Cannot " + std::string(ctx.Method()) + " " + HtmlEscape(raw_path));
}

ResponseData Router::Dispatch(const RequestData& request) const {
  return Run(request, [this](Ctx& ctx) { RunNext(ctx); });
}

std::optional<ResponseData> Router::Admit(RequestData& request) const {
  // Run swallows the guard's exception, so this flag carries the outcome: set before the guard,
  // cleared only if it returns. Without a route or guard it stays false, and Dispatch gives any
  // 404 or 405 later.
  bool refused = false;
  ResponseData res = Run(request, [&](Ctx& ctx) {
    const Layer* layer = FindRoute(ctx);
    if (!layer || !layer->guard) return;
    refused = true;
    layer->guard(ctx);  // a refusal throws and is answered by the error handler
    refused = false;
    ctx.SetLocal(std::string(kAdmittedLocal), true);
    // This Ctx ends with Run, so its values are moved into the request to reach Dispatch.
    request.admitted = std::move(ctx.locals_);
  });
  if (refused) return res;
  return std::nullopt;
}

ResponseData Router::Refuse(const RequestData& request, const HttpError& error) const {
  // Throwing inside Run gives an early refusal the same error handler as a failure in a route.
  return Run(request, [&](Ctx&) { throw error; });
}

ResponseData Router::Run(const RequestData& request, const std::function<void(Ctx&)>& body) const {
  Ctx ctx(*this, request);
  try {
    body(ctx);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      // With no error handler set, the rethrow lands in the catch below and gives the plain 500.
      if (!error_handler_) std::rethrow_exception(error);
      error_handler_(ctx, error);
    } catch (...) {
      // The failed handler may have filled in part of a reply, so it is cleared first.
      ctx.Response() = ResponseData{};
      ctx.Status(500);
      ctx.Send("Internal Server Error", "text/plain; charset=utf-8");
    }
  }
  return std::move(ctx.Response());
}

}  // namespace http
