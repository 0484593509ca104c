// JSON request bodies into records: the body as the create and update routes read it
// (api::ParseAndValidate), then the record written back as a reply and as a log line.
//
// Input: one byte choosing the record, then the body.
#include <boost/json/serialize.hpp>

#include "body_records.h"
#include "fuzz.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  fuzz::Request request;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(in.Rest());
  http::Router router;
  http::Ctx c(router, request.Data());
  fuzz::ReadIntoRecord(c, choice);
  return 0;
}
