// Content types: the request's type deciding how its body is read (api::KindOf), a stored file's
// type by its name (storage::ContentTypeFor) and whether a type runs as a page in a browser
// (resource::IsActiveContent), which a type for a page-like extension must be found to do.
//
// Input: the request's Content-Type, a newline, then a file name.
#include "fuzz.h"
#include "platform/api/body.h"
#include "platform/resource/media.h"
#include "platform/storage/storage.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::Request request;
  request.headers = {{"Content-Type", std::string(in.Until("\n"))}};
  const std::string file_name(in.Rest());
  http::Router router;
  const http::Ctx c(router, request.Data());
  fuzz::Refusable([&] { api::KindOf(c); });
  resource::IsActiveContent(request.headers[0].second);

  const std::string type = storage::ContentTypeFor(file_name);
  if (type.empty() || type.find_first_of("\r\n") != std::string::npos) fuzz::Fault("a bad stored type", type);
  std::string extension = storage::ObjectExtension(file_name);
  for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool page = extension == "html" || extension == "htm" || extension == "svg" || extension == "xml" ||
                    extension == "xhtml";
  if (page && !resource::IsActiveContent(type)) fuzz::Fault("a page type served as inert", file_name + " -> " + type);
  return 0;
}
