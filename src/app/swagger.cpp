/*
 * Serves the interactive API page from one wildcard route. The part of the path after /swagger/
 * picks the reply: nothing redirects, doc.json gives the rendered document, index.html the page
 * built into kIndex, and other names are read from the swagger-ui-dist directory under kRoot. A
 * name that is refused or yields no content is passed on with Next.
 */
#include "app/swagger.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace app {
namespace {

const std::filesystem::path kRoot = SOURCE_ROOT;

// Reads in binary mode so that images come through unchanged. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string_view AssetType(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>API documentation</title>
  <link rel="stylesheet" href="./swagger-ui.css">
  <style>body { margin: 0; }</style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js"></script>
  <script src="./swagger-ui-standalone-preset.js"></script>
  <script>
    window.ui = SwaggerUIBundle({
      url: "/swagger/doc.json",
      dom_id: "#swagger-ui",
      deepLinking: true,
      presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
      layout: "StandaloneLayout"
    });
  </script>
</body>
</html>
)";

}  // namespace

void RegisterSwagger(api::Routes& routes, const api::Document& document) {
  const std::filesystem::path assets = kRoot / "node_modules/swagger-ui-dist";
  // The handler outlives this call, so it shares ownership of the flag and the text; a
  // std::once_flag cannot be copied into it. `document` is held by reference and must live as long
  // as the routes.
  auto rendered = std::make_shared<std::once_flag>();
  auto text = std::make_shared<std::string>();
  // The page itself is not part of the API it describes.
  routes.Undocumented("GET", "/swagger/*", [&document, assets, rendered, text](http::Ctx& c) {
    const std::string_view rest = c.Param("*");
    if (rest.empty()) {
      c.Redirect("/swagger/index.html", 301);
      return;
    }
    if (rest == "doc.json") {
      // Concurrent first requests wait here for one rendering; if Render throws, the flag stays
      // unset and the next request tries again.
      std::call_once(*rendered, [&] { *text = document.Render(); });
      c.Send(*text, "application/json; charset=utf-8");
      return;
    }
    if (rest == "index.html") {
      c.Send(std::string(kIndex), "text/html; charset=utf-8");
      return;
    }
    // Only plain file names of the page's own directory are served.
    const std::filesystem::path name(rest);
    if (rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
        name.filename() != name || rest.starts_with(".")) {
      c.Next();
      return;
    }
    std::string content = ReadFile(assets / name);
    if (content.empty()) {
      c.Next();
      return;
    }
    c.Send(std::move(content), AssetType(name));
  });
}

}  // namespace app
