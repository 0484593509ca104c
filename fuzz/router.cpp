// Router matching: route patterns and a request line from the input, matched in registration
// order with middleware that passes on, path parameters read by every handler, and the 404/405
// answers when nothing matches.
//
// Input: lines "METHOD pattern" (METHOD "USE" for middleware), an empty line, then
// "METHOD target".
#include "fuzz.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  fuzz::Input in(data, size);
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  // The shapes the application registers, then the input's own.
  router.Use([](http::Ctx& c) { c.Next(); });
  router.Use("/debug/pprof", [](http::Ctx& c) { c.Next(); });
  for (std::string_view line = in.Until("\n"); !line.empty() && !in.Empty(); line = in.Until("\n")) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view method = line.substr(0, space);
    const std::string_view pattern = line.substr(space + 1);
    if (method == "USE") {
      router.Use(pattern, [](http::Ctx& c) { c.Next(); });
    } else {
      router.Add(method, pattern, [pattern = std::string(pattern)](http::Ctx& c) {
        // Every parameter the pattern names can be read (a NUL refuses the request).
        for (size_t at = pattern.find(':'); at != std::string::npos; at = pattern.find(':', at + 1)) {
          const size_t end = pattern.find('/', at);
          c.Param(std::string_view(pattern).substr(at + 1, end == std::string::npos ? end : end - at - 1));
        }
        c.Param("*");
        c.Send(pattern, "text/plain");
      });
    }
  }
  router.Get("/provinces/:id", [](http::Ctx& c) { c.Send(std::string(c.Param("id")), "text/plain"); });
  router.Get("/swagger/*", [](http::Ctx& c) { c.Send(std::string(c.Param("*")), "text/plain"); });

  fuzz::Request request;
  const std::string_view line = in.Rest();
  const size_t space = line.find(' ');
  request.method = std::string(line.substr(0, space));
  request.target = space == std::string_view::npos ? "/" : std::string(line.substr(space + 1));
  const http::ResponseData res = router.Dispatch(request.Data());
  fuzz::CheckHeaders(res);
  fuzz::CheckJsonReply(res);
  if (res.status < 200 || res.status > 599) fuzz::Fault("status out of range", std::to_string(res.status));
  return 0;
}
