// The S3 client over libcurl: path-style URLs, AWS Signature Version 4 by CURLOPT_AWS_SIGV4,
// the payload's SHA-256 in x-amz-content-sha256. Reads stream through curl's multi interface:
// the transfer pauses while the reader has enough bytes waiting and resumes when it asks for
// more, so an object of any size costs a small buffer.
#include "platform/storage/storage.h"

#include <curl/curl.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "platform/base/fiber.h"
#include "platform/base/sha256.h"
#include "platform/base/transfer.h"

namespace storage {

// What the process knows of its bucket, shared by every copy of its MinioStorage.
struct MinioStorage::BucketState {
  std::string name;
  std::string location;
  std::atomic<bool> ready{false};  // made sure of, and not reported gone since
};

struct MinioClient::Settings {
  std::string base_url;  // "http://host:port"
  std::string access_key;
  std::string secret_key;
  std::string sigv4;  // "aws:amz:<region>:s3"
  std::shared_ptr<MinioStorage::BucketState> bucket;  // null for a client of no MinioStorage
  uint64_t multipart_threshold = 0;  // files above this many bytes go up in parts
};

namespace {

// Fills `buffer` with up to `size` bytes of an upload; 0 ends it.
using Reader = std::function<size_t(char* buffer, size_t size)>;

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kStallSeconds = 30;       // a transfer that moves no byte for this long fails
constexpr long kBucketCallTimeoutMs = 30'000;
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr size_t kReadAhead = 256 * 1024;  // bytes held for a stream before the transfer pauses
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";


struct CurlDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = base::CurlHandle;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

std::string Sha256Hex(std::string_view data) { return base::Sha256::Hex(data); }

// A value that would end its header line and open another.
bool HasControlCharacter(std::string_view text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// A byte count as the store writes it: decimal digits and nothing else.
std::optional<uint64_t> ParseSize(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RFC 3986 percent-encoding; "/" is kept when `keep_slash`.
std::string Encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (unreserved || (keep_slash && ch == '/')) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  return out;
}

// Names a store would resolve to another place ("a/../b") are refused rather than sent.
void CheckObjectName(std::string_view name) {
  if (name.empty()) throw Error(Stage::kObject, 0, "InvalidObjectName", "Object name cannot be empty");
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..")
      throw Error(Stage::kObject, 0, "InvalidObjectName", "Object name contains unsupported characters.");
    start = end + 1;
  }
}

std::string ObjectUrl(const MinioClient::Settings& s, std::string_view bucket, std::string_view name) {
  std::string url = s.base_url + "/" + Encode(bucket, false);
  if (!name.empty()) url += "/" + Encode(name, true);
  return url;
}

CurlPtr NewHandle(const MinioClient::Settings& s, const std::string& url, curl_slist* headers, char* error_buffer) {
  CurlPtr curl = base::NewPeerHandle({.connect_timeout_ms = kConnectTimeoutMs, .stall_seconds = kStallSeconds},
                                     error_buffer);
  if (!curl) throw Error(Stage::kObject, 0, "", "cannot create an HTTP client");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the signed path is the path sent
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, s.sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, s.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, s.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  return curl;
}

HeaderList Headers(std::string_view payload_hash, std::string_view content_type = {}) {
  // A content type may come from a client's upload; it must not open another header line.
  if (HasControlCharacter(content_type))
    throw Error(Stage::kObject, 0, "InvalidArgument", "The content type contains control characters.");
  curl_slist* list = curl_slist_append(nullptr, ("x-amz-content-sha256: " + std::string(payload_hash)).c_str());
  if (!content_type.empty())
    list = curl_slist_append(list, ("Content-Type: " + std::string(content_type)).c_str());
  return HeaderList(list);
}

Error TransportError(Stage stage, CURLcode code, const char* error_buffer) {
  return Error(stage, 0, "", error_buffer[0] ? error_buffer : curl_easy_strerror(code));
}

// The store's refusal: the Code and Message of its XML error body when it sent one.
Error StoreError(Stage stage, long status, std::string_view body) {
  std::string code, message;
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    code = doc.child("Error").child_value("Code");
    message = doc.child("Error").child_value("Message");
  }
  if (message.empty()) message = code;
  if (message.empty()) {
    switch (status) {
      case 403: message = "Access Denied."; break;
      case 404: message = "The specified resource does not exist."; break;
      default: message = "The object store answered with HTTP status " + std::to_string(status) + ".";
    }
  }
  return Error(stage, static_cast<int>(status), std::move(code), message);
}

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * n;
  if (body->size() < kMaxErrorBody) body->append(data, std::min(bytes, kMaxErrorBody - body->size()));
  return bytes;
}

// The status of an ended request; throws on a transport error and on answers other than 2xx.
long CheckReply(CURL* curl, CURLcode rc, Stage stage, const char* error_buffer, const std::string& body) {
  if (rc != CURLE_OK) throw TransportError(stage, rc, error_buffer);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw StoreError(stage, status, body);
  return status;
}

// Runs a request that needs no streamed reply; returns the status, throws on transport errors
// and on answers other than 2xx.
long Perform(const MinioClient::Settings& s, CURL* curl, Stage stage, const char* error_buffer,
             std::string* reply = nullptr) {
  std::string own;
  std::string& body = reply ? *reply : own;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  return CheckReply(curl, base::Perform(curl), stage, error_buffer, body);
}

std::shared_ptr<const MinioClient::Settings> MakeSettings(const config::MinioSettings& cfg,
                                                          std::shared_ptr<MinioStorage::BucketState> bucket) {
  const std::string& endpoint = cfg.endpoint;
  if (endpoint.empty() || endpoint.find_first_of("/?#@ ") != std::string::npos)
    throw Error(Stage::kConnect, 0, "",
                "invalid object store endpoint \"" + endpoint + "\": expected host or host:port");
  base::PreparePeerTransfers();
  auto s = std::make_shared<MinioClient::Settings>();
  s->base_url = (cfg.use_ssl ? "https://" : "http://") + endpoint;
  s->access_key = cfg.access_key_id;
  s->secret_key = cfg.secret_access_key;
  s->sigv4 = "aws:amz:" + (cfg.location.empty() ? std::string("us-east-1") : cfg.location) + ":s3";
  s->bucket = std::move(bucket);
  s->multipart_threshold = static_cast<uint64_t>(std::max<int64_t>(1, cfg.multipart_threshold_mb)) * 1024 * 1024;
  return s;
}

std::string Upload(const MinioClient::Settings& s, const std::string& url, Stage stage,
                   const Reader& read, uint64_t size, std::string_view payload_hash,
                   std::string_view content_type, long timeout_ms, std::stop_token stop = {});

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

Reader ReadFrom(std::string_view data) {
  return [data, offset = size_t{0}](char* buffer, size_t size) mutable {
    const size_t n = std::min(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    offset += n;
    return n;
  };
}

void MakeBucket(const MinioClient::Settings& s, const std::string& bucket, const std::string& location) {
  // us-east-1 is the default region and must not be named in the request.
  std::string body;
  if (!location.empty() && location != "us-east-1") {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           XmlEscape(location) + "</LocationConstraint></CreateBucketConfiguration>";
  }
  Upload(s, ObjectUrl(s, bucket, ""), Stage::kConnect, ReadFrom(body), body.size(), Sha256Hex(body),
         body.empty() ? "" : "application/xml", kBucketCallTimeoutMs);
}

bool BucketExists(const MinioClient::Settings& s, const std::string& bucket) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList headers = Headers(kEmptyPayloadHash);
  CurlPtr curl = NewHandle(s, ObjectUrl(s, bucket, ""), headers.get(), error_buffer);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kBucketCallTimeoutMs);
  try {
    Perform(s, curl.get(), Stage::kConnect, error_buffer);
    return true;
  } catch (const Error& e) {
    if (e.status() == 404) return false;
    throw;
  }
}

void WriteStandardError(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Creates the bucket ("Successfully created <bucket>") or, when that fails, finds that it
// exists ("We already own <bucket>"); throws the creation's failure (stage kConnect) when
// neither works. Concurrent first uses may each do it: it is safe to repeat.
void EnsureBucket(const MinioClient::Settings& s) {
  MinioStorage::BucketState& state = *s.bucket;
  try {
    MakeBucket(s, state.name, state.location);
    WriteStandardError("Successfully created " + state.name + "\n");
  } catch (const Error& creation) {
    bool exists = false;
    try {
      exists = BucketExists(s, state.name);
    } catch (const Error&) {
    }
    if (!exists) throw Error(Stage::kConnect, creation.status(), creation.code(), creation.what());
    WriteStandardError("We already own " + state.name + "\n");
  }
  state.ready = true;
}

// Runs `call` on the process's bucket; when the store answers that the bucket is gone, makes
// sure of it again and runs `call` once more.
template <class F>
auto WithBucket(const MinioClient::Settings& s, std::string_view bucket, F&& call) {
  try {
    return call();
  } catch (const Error& e) {
    if (e.code() != "NoSuchBucket" || !s.bucket || bucket != s.bucket->name) throw;
    s.bucket->ready = false;
  }
  EnsureBucket(s);
  return call();
}

// An upload body taken from a Reader, never more than the announced size. An exception inside
// the reader, or a reader that ends early, aborts the transfer; the caller rethrows the failure.
struct UploadSource {
  const Reader* read;  // may throw; its exception reaches PutObject's caller unchanged
  uint64_t left;
  std::exception_ptr failure;
};

size_t ReadUpload(char* buffer, size_t size, size_t n, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  if (source->left == 0) return 0;
  try {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, source->left));
    const size_t got = (*source->read)(buffer, want);
    if (got == 0 || got > want)
      throw Error(Stage::kObject, 0, "IncompleteBody", "The upload did not supply the announced size.");
    source->left -= got;
    return got;
  } catch (...) {
    source->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl asks this at least once a second while a transfer runs: a stop request aborts it.
int AbortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// The failure of a transfer given up on request.
Error Stopped() { return Error(Stage::kObject, 0, "", "the upload was stopped"); }

// One PUT of `size` bytes taken from a Reader, ready to run: its handle and what its callbacks
// use, kept together so several can be under way at once. A request to `stop` aborts it.
class PutRequest {
 public:
  PutRequest(const MinioClient::Settings& s, const std::string& url, Reader read, uint64_t size,
             std::string_view payload_hash, std::string_view content_type, long timeout_ms,
             std::stop_token stop = {})
      : headers_(Headers(payload_hash, content_type)),
        curl_(NewHandle(s, url, headers_.get(), error_buffer_)),
        read_(std::move(read)),
        source_{&read_, size, nullptr},
        stop_(std::move(stop)) {
    CURL* h = curl_.get();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &source_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply_);
    if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (stop_.stop_possible()) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenStopped);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop_);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
  }
  PutRequest(const PutRequest&) = delete;
  PutRequest& operator=(const PutRequest&) = delete;

  CURL* Handle() const { return curl_.get(); }

  // After the transfer ended with `rc`: the ETag the store answered; throws what failed (the
  // reader's own failure first).
  std::string Finish(Stage stage, CURLcode rc) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) throw Stopped();
    try {
      CheckReply(curl_.get(), rc, stage, error_buffer_, reply_);
    } catch (const Error&) {
      if (source_.failure) std::rethrow_exception(source_.failure);
      throw;
    }
    curl_header* etag = nullptr;
    if (curl_easy_header(curl_.get(), "ETag", 0, CURLH_HEADER, -1, &etag) == CURLHE_OK && etag) return etag->value;
    return {};
  }

 private:
  char error_buffer_[CURL_ERROR_SIZE] = {};
  HeaderList headers_;
  CurlPtr curl_;
  Reader read_;
  UploadSource source_;
  std::stop_token stop_;
  std::string reply_;
};

// Sends `size` bytes from `read` with PUT; gives the ETag the store answered.
std::string Upload(const MinioClient::Settings& s, const std::string& url, Stage stage,
                   const Reader& read, uint64_t size, std::string_view payload_hash,
                   std::string_view content_type, long timeout_ms, std::stop_token stop) {
  if (stop.stop_requested()) throw Stopped();
  PutRequest put(s, url, read, size, payload_hash, content_type, timeout_ms, std::move(stop));
  return put.Finish(stage, base::Perform(put.Handle()));
}

// A request with a small body held in memory (multipart control calls); gives the reply body.
std::string Call(const MinioClient::Settings& s, const char* method, const std::string& url, const std::string& body,
                 std::string_view content_type = {}) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList headers = Headers(Sha256Hex(body), content_type);
  CurlPtr curl = NewHandle(s, url, headers.get(), error_buffer);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kBucketCallTimeoutMs);
  std::string reply;
  Perform(s, curl.get(), Stage::kObject, error_buffer, &reply);
  return reply;
}

// Reads a slice in order; `sent` hears of each piece handed to the transfer.
Reader SliceReader(base::FileRange slice, const std::function<void(uint64_t)>& sent) {
  return [slice, &sent, done = uint64_t{0}](char* buffer, size_t size) mutable -> size_t {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, slice.size - done));
    if (want == 0) return 0;
    ssize_t n;
    do {
      n = pread(slice.fd, buffer, want, static_cast<off_t>(slice.offset + done));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw Error(Stage::kObject, 0, "", std::string("cannot read the file: ") + std::strerror(errno));
    done += static_cast<uint64_t>(n);
    if (sent && n > 0) sent(static_cast<uint64_t>(n));
    return static_cast<size_t>(n);
  };
}

// What a slice's upload signs: over TLS nothing more (the channel protects the bytes), over
// plain HTTP the SHA-256 of the bytes so the store can check them: the one taken as they arrived
// when the slice comes with it, else one taken in a first pass over them.
std::string PayloadHashOf(const MinioClient::Settings& s, const base::FileRange& slice) {
  if (s.base_url.starts_with("https://")) return "UNSIGNED-PAYLOAD";
  if (!slice.sha256.empty()) return slice.sha256;
  base::Sha256 digest;
  std::vector<char> buffer(256 * 1024);
  const std::function<void(uint64_t)> none;
  Reader read = SliceReader(slice, none);
  uint64_t hashed = 0;
  for (size_t n; (n = read(buffer.data(), buffer.size())) > 0;) {
    digest.Update(std::string_view(buffer.data(), n));
    hashed += n;
  }
  if (hashed != slice.size)
    throw Error(Stage::kObject, 0, "IncompleteBody", "The upload did not supply the announced size.");
  return digest.HexDigest();
}

constexpr uint64_t kMinPartSize = 8 * 1024 * 1024;
constexpr uint64_t kMaxParts = 10000;
constexpr size_t kPartsInFlight = 3;

// A multipart upload of a whole file, up to kPartsInFlight parts under way at once; on any
// failure the upload is aborted so the store keeps no part of it.
void MultipartUpload(const MinioClient::Settings& s, std::string_view bucket,
                     std::string_view object_name, base::FileRange file,
                     std::string_view content_type, const std::function<void(uint64_t)>& sent,
                     std::stop_token stop) {
  const uint64_t size = file.size;
  const std::string url = ObjectUrl(s, bucket, object_name);
  const std::string started = Call(s, "POST", url + "?uploads=", "", content_type);
  pugi::xml_document doc;
  std::string upload_id;
  if (doc.load_buffer(started.data(), started.size()))
    upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (upload_id.empty()) throw Error(Stage::kObject, 200, "", "the store started no multipart upload");
  const std::string upload = "uploadId=" + Encode(upload_id, false);
  try {
    const uint64_t part_size = std::max(kMinPartSize, (size + kMaxParts - 1) / kMaxParts);
    const uint64_t parts = (size + part_size - 1) / part_size;
    std::vector<std::string> etags(parts);
    {
      std::unordered_map<CURL*, std::pair<uint64_t, std::unique_ptr<PutRequest>>> under_way;
      base::TransferSet transfers;  // before the requests it runs are freed, it stops them
      uint64_t next = 0;
      const auto start = [&] {
        if (stop.stop_requested()) throw Stopped();
        // Each part signs a hash of its own.
        const base::FileRange part{file.fd, file.offset + next * part_size, std::min(part_size, size - next * part_size)};
        // Hashing the part is CPU work: off the event loop.
        const std::string hash = base::Blocking([&] { return PayloadHashOf(s, part); });
        auto put = std::make_unique<PutRequest>(
            s, url + "?partNumber=" + std::to_string(next + 1) + "&" + upload,
            SliceReader(part, sent), part.size, hash, "", 0, stop);
        CURL* handle = put->Handle();
        under_way.emplace(handle, std::make_pair(next, std::move(put)));
        transfers.Add(handle);
        ++next;
      };
      while (next < parts && under_way.size() < kPartsInFlight) start();
      while (!under_way.empty()) {
        const auto [handle, rc] = transfers.Next();
        auto it = under_way.find(handle);
        etags[it->second.first] = it->second.second->Finish(Stage::kObject, rc);
        under_way.erase(it);
        if (next < parts) start();
      }
    }
    std::string complete = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (uint64_t i = 0; i < parts; ++i)
      complete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XmlEscape(etags[i]) +
                  "</ETag></Part>";
    complete += "</CompleteMultipartUpload>";
    // The store may refuse the completion inside a 200 reply.
    const std::string done = Call(s, "POST", url + "?" + upload, complete, "application/xml");
    if (done.find("<Error>") != std::string::npos) throw StoreError(Stage::kObject, 200, done);
  } catch (...) {
    try {
      Call(s, "DELETE", url + "?" + upload, "");
    } catch (const Error&) {
      // The failure that made the abort is the one to report.
    }
    throw;
  }
}

// A GET (or HEAD) in flight. Open() runs the transfer until the status is known: a refusal is
// thrown there with the store's message; an answer leaves the first bytes waiting for Read.
class CurlObjectStream final : public ObjectStream {
 public:
  CurlObjectStream(const MinioClient::Settings& s, std::string_view bucket, std::string_view object_name,
                   const ReadRequest& request)
      : headers_(Headers(kEmptyPayloadHash)),
        easy_(NewHandle(s, ObjectUrl(s, bucket, object_name), headers_.get(), error_buffer_)) {
    // The reader's own conditions, passed on to the store as they came.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"Range", &request.range},
                                      {"If-None-Match", &request.if_none_match},
                                      {"If-Modified-Since", &request.if_modified_since}}) {
      if (value->empty() || HasControlCharacter(*value)) continue;
      curl_slist* list = curl_slist_append(headers_.get(), (std::string(name) + ": " + *value).c_str());
      if (!list) throw Error(Stage::kObject, 0, "", "out of memory");
    }
    if (request.head) curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, this);
    transfer_.emplace(easy_.get());
  }

  // Waits for the store's answer and describes it; throws the store's refusal.
  StoredObject Open() {
    while (!transfer_->Done() && !(HasBody(status_) && Pending() > 0)) transfer_->Wait();
    const CURLcode result = transfer_->Result();
    if (status_ == 0 && result == CURLE_OK) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);  // no body
    if (result != CURLE_OK && (status_ == 0 || HasBody(status_)) && Pending() == 0)
      throw TransportError(Stage::kObject, result, error_buffer_);
    if (!HasBody(status_) && status_ != 304 && status_ != 416) throw StoreError(Stage::kObject, status_, error_body_);
    StoredObject object;
    object.status = static_cast<int>(status_);
    object.etag = ReplyHeader("ETag");
    object.last_modified = ReplyHeader("Last-Modified");
    if (HasBody(status_)) {
      if (auto length = ParseSize(ReplyHeader("Content-Length"))) object.length = *length;
    }
    // "bytes first-last/size" on a 206, "bytes */size" on a 416.
    const std::string range = ReplyHeader("Content-Range");
    if (const size_t slash = range.rfind('/'); slash != std::string::npos)
      object.object_size = ParseSize(std::string_view(range).substr(slash + 1));
    if (status_ == 206) object.content_range = range;
    if (status_ == 416 && !object.object_size) {
      // S3 names the size in its refusal instead.
      pugi::xml_document doc;
      if (doc.load_buffer(error_body_.data(), error_body_.size()))
        object.object_size = ParseSize(doc.child("Error").child_value("ActualObjectSize"));
    }
    return object;
  }

  // Fills as much of `buffer` as the transfer has ready, waiting only while it has nothing.
  size_t Read(char* buffer, size_t size) override {
    size_t copied = 0;
    while (copied < size) {
      if (Pending() > 0) {
        const size_t n = std::min(size - copied, Pending());
        std::memcpy(buffer + copied, buffer_.data() + offset_, n);
        offset_ += n;
        copied += n;
      } else if (transfer_->Done()) {
        break;
      } else if (paused_) {
        paused_ = false;
        buffer_.clear();
        offset_ = 0;
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may hand over the held bytes at once
      } else if (copied == 0) {
        transfer_->Wait();
      } else {
        break;  // hand over what is here rather than wait for more
      }
    }
    if (copied == 0 && transfer_->Result() != CURLE_OK)
      throw TransportError(Stage::kObject, transfer_->Result(), error_buffer_);
    return copied;
  }

 private:
  size_t Pending() const { return buffer_.size() - offset_; }
  // The statuses whose body is the object's bytes; any other body is the store's explanation.
  static bool HasBody(long status) { return status == 200 || status == 206; }

  std::string ReplyHeader(const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy_.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header) return {};
    return header->value;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlObjectStream*>(user);
    const size_t bytes = size * n;
    if (self->status_ == 0) curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &self->status_);
    if (!HasBody(self->status_)) {
      if (self->error_body_.size() < kMaxErrorBody)
        self->error_body_.append(data, std::min(bytes, kMaxErrorBody - self->error_body_.size()));
      return bytes;
    }
    if (self->Pending() >= kReadAhead) {
      self->paused_ = true;
      self->transfer_->Wake();
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->offset_ == self->buffer_.size() || self->offset_ >= kReadAhead) {
      self->buffer_.erase(0, self->offset_);
      self->offset_ = 0;
    }
    self->buffer_.append(data, bytes);
    self->transfer_->Wake();
    return bytes;
  }

  char error_buffer_[CURL_ERROR_SIZE] = {};
  HeaderList headers_;
  CurlPtr easy_;
  std::string buffer_;
  size_t offset_ = 0;
  std::string error_body_;
  long status_ = 0;
  bool paused_ = false;
  std::optional<base::Transfer> transfer_;  // last: stopped before the handle goes
};

}  // namespace

namespace {

std::atomic<uint64_t> stored_objects{0};
std::atomic<uint64_t> stored_bytes{0};

void CountStored(uint64_t bytes) {
  stored_objects.fetch_add(1, std::memory_order_relaxed);
  stored_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

StoredTotals Stored() {
  return {stored_objects.load(std::memory_order_relaxed), stored_bytes.load(std::memory_order_relaxed)};
}

void MinioClient::PutObject(std::string_view bucket, std::string_view object_name, std::string_view data,
                            std::string_view content_type) const {
  CheckObjectName(object_name);
  const std::string hash = Sha256Hex(data);
  WithBucket(*settings_, bucket, [&] {
    Upload(*settings_, ObjectUrl(*settings_, bucket, object_name), Stage::kObject, ReadFrom(data), data.size(),
           hash, content_type, 0);
    return 0;
  });
  CountStored(data.size());
}

void MinioClient::PutFile(std::string_view bucket, std::string_view object_name,
                          base::FileRange file, std::string_view content_type,
                          const std::function<void(uint64_t)>& sent, std::stop_token stop) const {
  CheckObjectName(object_name);
  WithBucket(*settings_, bucket, [&] {
    if (file.size > settings_->multipart_threshold) {
      MultipartUpload(*settings_, bucket, object_name, file, content_type, sent, stop);
    } else {
      // Hashing the file is CPU work: off the event loop.
      const std::string hash = base::Blocking([&] { return PayloadHashOf(*settings_, file); });
      Upload(*settings_, ObjectUrl(*settings_, bucket, object_name), Stage::kObject,
             SliceReader(file, sent), file.size, hash, content_type, 0, stop);
    }
    return 0;
  });
  CountStored(file.size);
}

void MinioClient::RemoveObject(std::string_view bucket, std::string_view object_name) const {
  CheckObjectName(object_name);
  Call(*settings_, "DELETE", ObjectUrl(*settings_, bucket, object_name), "");
}

std::unique_ptr<ObjectStream> MinioClient::GetObject(std::string_view bucket, std::string_view object_name) const {
  return Read(bucket, object_name, {}).body;
}

StoredObject MinioClient::Read(std::string_view bucket, std::string_view object_name,
                               const ReadRequest& request) const {
  CheckObjectName(object_name);
  return WithBucket(*settings_, bucket, [&] {
    auto stream = std::make_unique<CurlObjectStream>(*settings_, bucket, object_name, request);
    StoredObject object = stream->Open();
    if (object.status == 200 || object.status == 206) object.body = std::move(stream);
    return object;
  });
}

MinioStorage::MinioStorage(config::Config cfg) : cfg_(std::move(cfg)), bucket_(std::make_shared<BucketState>()) {
  bucket_->name = cfg_.minio.bucket_name;
  bucket_->location = cfg_.minio.location;
}

MinioClient MinioStorage::ConnectMinio() const {
  MinioClient client(MakeSettings(cfg_.minio, bucket_));
  if (!bucket_->ready) EnsureBucket(*client.settings_);
  return client;
}

MinioStorage NewMinio(config::Config cfg) { return MinioStorage(std::move(cfg)); }

StoredObject MinioStorage::Open(std::string_view object_name, const ReadRequest& request) const {
  const MinioClient client = ConnectMinio();
  StoredObject object = client.Read(Bucket(), object_name, request);
  object.content_type = ContentTypeFor(object_name);
  object.cache_control = Cfg().minio.viewer_cache_control;
  return object;
}

}  // namespace storage
