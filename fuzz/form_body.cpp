// Url-encoded and multipart bodies: the form as Ctx::FormBody decodes it, read into records as
// the JSON-or-form routes do (api::ParseAndValidate) and as the catalogue's multipart routes do
// (catalogue::ReadForm and its rules), and every uploaded file named by the upload rule.
//
// Input: one byte choosing the record, the Content-Type line, then the body.
#include "body_records.h"
#include "fuzz.h"
#include "modules/banners/records.h"
#include "platform/storage/object_name.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  fuzz::Request request;
  request.headers = {{"Content-Type", std::string(in.Until("\n"))}};
  request.body = std::string(in.Rest());
  http::Router router;
  http::Ctx c(router, request.Data());
  fuzz::ReadIntoRecord(c, choice);
  // The catalogue's multipart routes take a form that parses (catalogue::IsMultipart).
  if (!c.ContentType().starts_with("multipart/form-data")) return 0;
  fuzz::Refusable([&] {
    const http::Form& form = c.FormBody();
    banners::BannersUpdateRequest banner;
    catalogue::ReadForm(form, banner);
    records::Validate(banner);
    products::ProductsUpdateRequest product;
    catalogue::ReadForm(form, product);
    records::Validate(product);
    fuzz::EncodeBack(product);
    for (const http::UploadedFile& file : form.files) storage::MakeUploadName("banners", file.filename);
  });
  return 0;
}
