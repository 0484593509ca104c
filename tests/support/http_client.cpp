#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <stdexcept>

namespace support {
namespace {

// Header names do not depend on case. The casts matter because std::tolower is undefined for
// negative values, which a plain char may hold.
bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Called once for each chunk that arrives, hence the append. Returning any other count than the
// one received makes libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. A status line starts a new response, so headers of an interim one
// are dropped and those of the last remain.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<support::Headers*>(user);
  if (line.starts_with("HTTP/")) headers->clear();
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. Splitting at the first
  // colon keeps later ones in the value, as in "Host: a:80".
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

// An empty result may mean either an absent header or one without a value.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return "";
}

std::vector<std::string> HttpReply::AllHeaders(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) out.push_back(v);
  return out;
}

// Throws when the body is not valid JSON.
boost::json::value HttpReply::Json() const { return boost::json::parse(body); }

HttpReply Request(uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body, const support::Headers& headers) {
  CURL* curl = curl_easy_init();
  HttpReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this libcurl would wait for the body that Content-Length announces and a HEAD answer
  // never has.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // An empty POST, PUT or PATCH still goes through here, so that it is sent with a length of 0.
  // The explicit size lets bodies contain zero bytes; libcurl does not copy them, but `body`
  // outlives the transfer.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  // A name with nothing after the colon removes the header, so libcurl does not hold back a large
  // body to wait for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    if (IEq(k, "Content-Type")) has_type = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // Otherwise libcurl would label the body as a URL-encoded form, and a test could not send one
  // without a type.
  if (!has_type && !body.empty()) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  // Released before the check below, so that the exception leaks neither the list nor the handle.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
  return reply;
}

HttpReply JsonRequest(uint16_t port, const std::string& method, const std::string& path,
                      const boost::json::value& body, support::Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Request(port, method, path, boost::json::serialize(body), headers);
}

std::string RawExchange(uint16_t port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  // Limits each wait for data to 10 seconds, so a server that keeps the connection open cannot
  // hang the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // early into an error instead of a SIGPIPE that ends the process; what was answered until then
    // is still read.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Closes only the sending side: the server sees the end of input and can still answer.
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

HttpReply MultipartRequest(uint16_t port, const std::string& method, const std::string& path,
                           const std::vector<FormPart>& parts, Headers headers) {
  // Must not occur in the content of any part, which goes in unescaped.
  const std::string boundary = "----dealer-test-boundary-7MA4YWxkTrZu0gW";
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.field + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.filename.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return Request(port, method, path, body, headers);
}

}  // namespace support
