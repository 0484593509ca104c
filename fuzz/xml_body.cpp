// XML request bodies: the root's child elements as field values (api::ParseXmlFields), read into
// records and checked as the JSON-or-form routes do.
//
// Input: one byte choosing the record, then the body.
#include "body_records.h"
#include "fuzz.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  fuzz::Request request;
  request.headers = {{"Content-Type", "application/xml"}};
  request.body = std::string(in.Rest());
  http::Router router;
  http::Ctx c(router, request.Data());
  fuzz::ReadIntoRecord(c, choice);
  return 0;
}
