// Reading request bodies into records.
#pragma once

#include <boost/json/value.hpp>

#include "platform/records/record.h"
#include "platform/api/response.h"
#include "platform/http/context.h"

namespace api {

enum class BodyKind { kJson, kForm, kXml };

// The kind of the request body by its content type; HttpError 422 "Unprocessable Entity" for
// any type that is neither JSON, form, multipart form nor XML.
BodyKind KindOf(const http::Ctx& c);
// The body parsed as JSON; DecodeError with the parser's text when it is malformed.
boost::json::value ParseJsonBody(std::string_view body);
// The child elements of the XML document's root as name/text pairs.
std::vector<std::pair<std::string, std::string>> ParseXmlFields(std::string_view body);

// Fills `record` from the body.
template <class T>
void ParseBody(http::Ctx& c, T& record) {
  switch (KindOf(c)) {
    case BodyKind::kJson: records::FromJson(ParseJsonBody(c.Body()), record); break;
    case BodyKind::kForm: records::FromValues(c.FormBody().values, record); break;
    case BodyKind::kXml: records::FromValues(ParseXmlFields(c.Body()), record); break;
  }
}

// Fills `record` from the body, then checks its rules; every failing field is reported in one
// ValidationError.
template <class T>
void ParseAndValidate(http::Ctx& c, T& record) {
  ParseBody(c, record);
  records::FieldErrors errors = records::Validate(record);
  if (!errors.empty()) throw ValidationError(std::move(errors));
}

template <class T>
T ParseAndValidate(http::Ctx& c) {
  T record{};
  ParseAndValidate(c, record);
  return record;
}

}  // namespace api
