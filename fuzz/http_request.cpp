// HTTP request reading as the server does it: the bytes a client sends on one connection go
// through Beast's request parser with the server's limits and the framing check
// (http::CheckFraming), request after request while the connection is kept alive; each request
// is dispatched through the middleware chain of the
// development configuration and a small route table like a module's, and the reply is
// serialised as the server writes it.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <sstream>

#include "fuzz.h"
#include "modules/provinces/records.h"
#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/http/client_address.h"
#include "platform/http/framing.h"
#include "platform/http/request_body.h"
#include "platform/http/server.h"
#include "platform/middleware/middleware.h"
#include "platform/resource/media.h"
#include "platform/storage/object_name.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The client's bytes, handed out `chunk` at a time as a socket would.
class ClientBytes {
 public:
  ClientBytes(std::string_view bytes, size_t chunk) : rest_(bytes), chunk_(chunk) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    const size_t n = net::buffer_copy(buffers, net::buffer(rest_.data(), std::min(chunk_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  size_t chunk_;
};

class Callers : public api::CallerResolver {
 public:
  std::optional<api::Caller> Resolve(std::string_view authorization) const override {
    if (authorization == "Bearer admin") return api::Caller{.id = 1, .role_id = 1, .active = true};
    if (authorization == "Bearer staff") return api::Caller{.id = 2, .role_id = 2, .active = true};
    if (authorization == "Bearer gone") return api::Caller{.id = 3, .role_id = 2, .active = false};
    return std::nullopt;
  }
  bool NoUsersYet() const override { return false; }
};

class Bytes : public storage::ObjectStream {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

config::Config Settings() {
  config::Config cfg;
  cfg.app.name = "dealer-backend";
  cfg.middleware.compress = {.enable = true, .level = 1};
  cfg.middleware.recover.enable = true;
  cfg.middleware.monitor = {.enable = true, .path = "/monitor"};
  cfg.middleware.cors = {.enable = true, .allow_origins = "http://localhost:3000,http://localhost:3001"};
  cfg.db_postgres.dsn = "host=127.0.0.1 port=1 dbname=none connect_timeout=1";
  return cfg;
}

struct App {
  config::Config cfg = Settings();
  http::Router router;
  api::Document document;
  api::Routes routes{router, document};
  db::Database database{cfg, logging::Default(), 1};  // never reached: CSRF is off
  middleware::Middleware chain{router, cfg};
  Callers callers;
  http::ServerOptions options;

  App() {
    fuzz::QuietLogs();
    router.SetErrorHandler(api::ErrorHandler);
    chain.Register(database, routes);
    routes.EnforceAccess(&callers, api::AccessPolicy{});
    routes.Get("/ping", [](http::Ctx& c) { c.Send("pong", "text/plain; charset=utf-8"); }).Public();
    api::Group g = routes.MakeGroup("/provinces");
    g.Get("/", [](http::Ctx& c) {
       api::Pagination p = api::Paginate(c);
       p.ApplyCount(25);
       api::Ok(c, "Provinces list successfully retrieved", boost::json::array{}, api::ToJson(p));
     }).Public();
    g.Get("/:id", [](http::Ctx& c) {
       api::Ok(c, "Provinces successfully retrieved", boost::json::value(api::ParseId(c.Param("id"))));
     }).Public();
    g.Post("/", api::BodyRoute<provinces::ProvincesCreateRequest>([](http::Ctx& c, const auto& request) {
       api::Ok(c, "Provinces successfully created", records::ToJson(request));
     })).Staff();
    g.Put("/:id", api::BodyRoute<provinces::ProvincesUpdateRequest>([](http::Ctx& c, const auto& request) {
       api::ParseId(c.Param("id"));
       api::Ok(c, "Provinces successfully updated", records::ToJson(request));
     })).Admin();
    routes.Get("/users/detail/:id", [](http::Ctx& c) { api::Ok(c, "found"); }).AdminOrSelf();
    routes.Post("/activity-logs", [](http::Ctx& c) {
      api::Ok(c, "recorded", boost::json::string(http::GetVisitorIP(c.Header("X-Forwarded-For"), c.Ip())));
    }).Public();
    routes.Post("/article-files/:articleId", [](http::Ctx& c) {
      api::ParseId(c.Param("articleId"));
      boost::json::array names;
      for (const http::UploadedFile& file : c.FormBody().files)
        names.emplace_back(storage::MakeUploadName("articles", file.filename).object_name);
      api::Ok(c, "Article files successfully uploaded", std::move(names));
    }).Public();
    routes.Get("/article-files/viewer/:filename", [](http::Ctx& c) {
      const std::string name(c.Param("filename"));
      resource::SendStored(c, {std::make_unique<Bytes>(name + name), storage::ContentTypeFor(name)});
    }).Public();
    routes.Undocumented("GET", "/swagger/*", [](http::Ctx& c) { c.Send(std::string(c.Param("*")), "text/html"); });
  }
};

// Serialises the reply as Server::Write does and checks it.
void Write(const App& app, const http::ResponseData& res, unsigned version, bool keep_alive) {
  fuzz::CheckHeaders(res);
  fuzz::CheckJsonReply(res);
  if (res.status < 100 || res.status > 599) fuzz::Fault("status out of range", std::to_string(res.status));
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(res.status), version};
  message.set(bhttp::field::server, app.options.name);
  for (const auto& [name, value] : res.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  if (res.stream) {
    std::string body;
    std::vector<char> chunk(4096);
    while (size_t n = res.stream->Read(chunk.data(), chunk.size())) body.append(chunk.data(), n);
    message.body() = std::move(body);
  } else {
    message.body() = res.body;
  }
  message.prepare_payload();
  std::ostringstream out;
  out << message;
}

}  // namespace

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static App app;
  fuzz::Input in(data, size);
  const size_t chunk = 1 + in.Byte() % 64;  // how the bytes arrive
  const std::string bytes(in.Rest());
  ClientBytes client(bytes, chunk);
  beast::flat_buffer buffer(app.options.ReadBufferLimit());
  for (int requests = 0; requests < 8; ++requests) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(app.options.header_limit));
    parser.body_limit(app.options.body_limit);
    http::RequestData request;
    request.remote_ip = "127.0.0.1";
    // A refusal before routing, answered through the router's error handler; the connection
    // closes after it.
    auto refuse = [&](const http::HttpError& error) {
      request.method = parser.is_header_done() ? parser.get().method_string() : "GET";
      request.target = parser.is_header_done() ? parser.get().target() : "/";
      Write(app, app.router.Refuse(request, error), 11, false);
    };
    boost::system::error_code ec;
    bhttp::read_header(client, buffer, parser, ec);
    if (!ec) {
      const auto& head = parser.get();
      for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
      if (const std::optional<http::HttpError> refusal = http::CheckFraming(head.version(), request.headers)) {
        if (refusal->status() < 400 || refusal->status() > 599) fuzz::Fault("framing refused with", refusal->what());
        refuse(*refusal);
        break;
      }
      request.method = head.method_string();
      request.target = http::OriginForm(head.target());
      // The origin form is the target's own path and query, or "/" for an authority alone.
      if (request.target != "/" && !head.target().ends_with(request.target))
        fuzz::Fault("the origin form is not a part of the target");
      if (!parser.is_done()) {
        // As the server does: the route's access check runs from the head, before the body.
        if (std::optional<http::ResponseData> refusal = app.router.Admit(request)) {
          Write(app, std::move(*refusal), head.version(), false);
          break;
        }
        http::ExpectsContinue(request.headers);
        bhttp::read(client, buffer, parser, ec);
      }
    }
    if (ec) {
      // The refusals the server answers before routing; any other read error closes quietly.
      if (ec == bhttp::error::body_limit) refuse(http::HttpError(413, "Request Entity Too Large"));
      else if (ec == bhttp::error::header_limit) refuse(http::HttpError(431, "Request Header Fields Too Large"));
      else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        refuse(http::HttpError(400, "Bad Request"));
      break;
    }
    const auto& req = parser.get();
    // What is served was framed one way only: a body is read by its length or by chunks.
    if (req.has_content_length() && req.chunked()) fuzz::Fault("served a request with two framings");
    // The body reaches the handlers as the server hands it on: fed as it arrives, the spool
    // written between pieces.
    std::optional<http::IncomingBody> incoming;
    if (!req.body().empty()) {
      incoming.emplace(req[bhttp::field::content_type]);
      const std::string_view body = req.body();
      for (size_t at = 0; at < body.size(); at += chunk) {
        incoming->Feed(body.substr(at, chunk));
        if (incoming->Waiting() >= http::IncomingBody::kSpoolBatch) incoming->Flush();
      }
      incoming->Finish();
      incoming->Describe(request);
      if (request.body_size != body.size()) fuzz::Fault("the body's size is not what was read");
      if (!request.form && !request.form_error && request.body != body) fuzz::Fault("the body is not what was read");
    }
    Write(app, app.router.Dispatch(request), req.version(), req.keep_alive());
    if (!req.keep_alive()) break;
  }
  return 0;
}
