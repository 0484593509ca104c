#include "platform/api/body.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <pugixml.hpp>

namespace api {

BodyKind KindOf(const http::Ctx& c) {
  std::string type(c.ContentType());
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (type.ends_with("json")) return BodyKind::kJson;
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data")
    return BodyKind::kForm;
  if (type.ends_with("xml")) return BodyKind::kXml;
  throw http::HttpError(422, "Unprocessable Entity");
}

boost::json::value ParseJsonBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      throw records::DecodeError("unexpected end of JSON input");
    // The parser stops at a fixed depth, so nothing after it walks a deep value; a body nested
    // deeper than any record is malformed, not a failure of ours.
    if (ec == boost::json::error::too_deep) throw base::BadRequest("invalid JSON body: " + ec.message());
    throw records::DecodeError("invalid JSON body: " + ec.message());
  }
  return v;
}

namespace {

// A NUL byte, or a character reference to one (&#0; &#x00;): XML allows neither, and the parser
// would end the element's text there.
bool HoldsXmlNul(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return true;
  for (size_t i = body.find("&#"); i != std::string_view::npos; i = body.find("&#", i + 2)) {
    size_t j = i + 2;
    if (j < body.size() && (body[j] == 'x' || body[j] == 'X')) ++j;
    const size_t digits = j;
    while (j < body.size() && body[j] == '0') ++j;
    if (j > digits && j < body.size() && body[j] == ';') return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseXmlFields(std::string_view body) {
  if (HoldsXmlNul(body)) throw base::BadRequest("the XML body contains a NUL character");
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size());
  if (!result) throw records::DecodeError(std::string("XML syntax error: ") + result.description());
  std::vector<std::pair<std::string, std::string>> out;
  for (const pugi::xml_node& child : doc.document_element().children()) {
    if (child.type() == pugi::node_element) out.emplace_back(child.name(), child.text().get());
  }
  return out;
}

}  // namespace api
