// A small HTTP client for tests, speaking to the server over loopback.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string body;
  Headers headers;
  std::string Header(std::string_view name) const;  // first value, empty when absent
  std::vector<std::string> AllHeaders(std::string_view name) const;
  boost::json::value Json() const;
};

HttpReply Request(uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body = "", const Headers& headers = {});

// A JSON request with Content-Type application/json.
HttpReply JsonRequest(uint16_t port, const std::string& method, const std::string& path,
                      const boost::json::value& body, Headers headers = {});

// One part of a multipart/form-data body: a file when `filename` is set, else a plain field.
struct FormPart {
  std::string field;
  std::string filename;
  std::string content;
  std::string content_type = "application/octet-stream";
};

// A multipart/form-data request.
HttpReply MultipartRequest(uint16_t port, const std::string& method, const std::string& path,
                           const std::vector<FormPart>& parts, Headers headers = {});

// Sends raw bytes and returns whatever the server answers before closing (for malformed input).
std::string RawExchange(uint16_t port, const std::string& bytes);

}  // namespace support
