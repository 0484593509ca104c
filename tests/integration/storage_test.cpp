// The object-store client against the development store (s3rver behind the signature-checking
// proxy), and a viewer route streaming objects through the HTTP server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <random>

#include "platform/api/response.h"
#include "platform/config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/storage/storage.h"
#include "support/http_client.h"

namespace {

constexpr const char* kTestBucket = "storage-test";

// The same seed gives the same bytes on every run, as the sequence of std::mt19937 is fixed by the
// C++ standard, so a failed round trip can be repeated. Each byte is the low eight bits of one
// draw.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& ch : out) ch = static_cast<char>(generator() & 0xff);
  return out;
}

// A Read that returns 0 ends the loop. Each pass appends just the count it was given, so a Read
// may fill less than the buffer.
std::string ReadAll(storage::ObjectStream& object) {
  std::string out;
  char buffer[10000];  // not a multiple of the transfer's own chunks
  while (size_t n = object.Read(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

// The status stays 0 when the transfer itself fails, because it is filled in only after CURLE_OK;
// a comparison with an HTTP status then fails instead of passing by chance.
struct RawReply {
  long status = 0;
  std::string body;
};

// A request signed by libcurl alone, for what the client never sends: removals, tampering.
RawReply RawStoreRequest(const config::MinioSettings& s, const std::string& method, const std::string& path,
                         const std::string& body, const std::string& payload_hash) {
  CURL* curl = curl_easy_init();
  // The path goes into the URL as given, so callers must percent-encode it themselves.
  const std::string url = "http://" + s.endpoint + path;
  const std::string sigv4 = "aws:amz:" + s.location + ":s3";
  // The caller states the payload hash and libcurl signs the stated value instead of hashing the
  // body, which is what lets a test send a body that disagrees with its hash.
  curl_slist* headers = curl_slist_append(nullptr, ("x-amz-content-sha256: " + payload_hash).c_str());
  RawReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // CURLOPT_POSTFIELDS keeps the pointer and copies nothing, so the body must live until the
    // transfer ends. It would also turn the request into a POST; the custom request set above
    // keeps the caller's method.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, s.access_key_id.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, s.secret_access_key.c_str());
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. The callback must return the number of bytes it was handed, or libcurl
  // aborts the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // libcurl refers to the header list during the transfer without owning it, so it is freed only
  // after curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Goes with the requests that have no body. The tampering test pairs it with a body on purpose, to
// make hash and content disagree.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives each test its own settings and removes the objects it named when it ends. Removal uses
// cfg_ as it stands at that moment, so a test that points cfg_ at another endpoint or bucket
// should not rely on it for objects stored before.
class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    cfg_ = config::ParseConfig("config");
    cfg_.minio.bucket_name = kTestBucket;
  }
  ~StorageTest() override {
    // The replies are ignored, because a recorded name need not exist any more, or ever have been
    // stored, as with the uploads that are meant to fail.
    for (const auto& name : stored_) RawStoreRequest(cfg_.minio, "DELETE", "/" + Bucket() + "/" + name, "", kEmptyHash);
  }

  storage::MinioClient Connect() {
    // Connecting may report the bucket on stderr, which is swallowed here. GoogleTest allows one
    // stderr capture at a time, so this must not be called while a test holds its own.
    testing::internal::CaptureStderr();
    auto client = storage::NewMinio(cfg_).ConnectMinio();
    testing::internal::GetCapturedStderr();
    return client;
  }
  // Object names are unique per test run; encoded names are given for removal.
  std::string Name(const std::string& leaf, const std::string& encoded_leaf = "") {
    const std::string dir = "t" + std::to_string(getpid()) + "/";
    // Recorded before anything is stored, so a test that stops half way is still cleaned up. The
    // destructor puts this form straight into a URL, hence the encoded leaf; the plain name
    // returned is for the client, which does its own encoding.
    stored_.push_back(dir + (encoded_leaf.empty() ? leaf : encoded_leaf));
    return dir + leaf;
  }
  std::string Bucket() const { return cfg_.minio.bucket_name; }

  config::Config cfg_;
  std::vector<std::string> stored_;
};

// The bucket is made sure of at the first use only: created, or found owned by a storage that
// starts afresh, as a new process would. A store that later answers that the bucket is gone has
// it created again and the call made once more.
TEST_F(StorageTest, TheBucketIsMadeSureOfOncePerProcessAndAgainWhenGone) {
  // The process id and a random number make a bucket that should not exist yet, as the first
  // connect has to report a creation.
  const std::string bucket = "storage-new-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
  cfg_.minio.bucket_name = bucket;
  const auto minio = storage::NewMinio(cfg_);

  testing::internal::CaptureStderr();
  minio.ConnectMinio();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Successfully created " + bucket + "\n");

  testing::internal::CaptureStderr();
  const storage::MinioClient client = minio.ConnectMinio();
  const auto copy = minio;  // copies share what the first one learnt
  copy.ConnectMinio();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  // A separately built storage shares nothing with the first, so it asks the store again and finds
  // the bucket there.
  storage::NewMinio(cfg_).ConnectMinio();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "We already own " + bucket + "\n");

  // The bucket is removed behind the client's back. It is still empty here, and S3 deletes only
  // empty buckets.
  ASSERT_EQ(RawStoreRequest(cfg_.minio, "DELETE", "/" + bucket, "", kEmptyHash).status, 204);
  testing::internal::CaptureStderr();
  // The client still takes the bucket for present, so the first attempt fails at the store. The
  // single message shows the bucket was created again, and the read below shows the call was
  // repeated.
  client.PutObject(bucket, "again.txt", "stored after all");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Successfully created " + bucket + "\n");
  EXPECT_EQ(ReadAll(*client.GetObject(bucket, "again.txt")), "stored after all");

  // This bucket is not the fixture's and its object was not registered through Name, so the test
  // clears up itself, object first and then the emptied bucket.
  EXPECT_EQ(RawStoreRequest(cfg_.minio, "DELETE", "/" + bucket + "/again.txt", "", kEmptyHash).status, 204);
  EXPECT_EQ(RawStoreRequest(cfg_.minio, "DELETE", "/" + bucket, "", kEmptyHash).status, 204);
}

TEST_F(StorageTest, PutThenGetRoundTrips) {
  const auto client = Connect();
  // Includes the zero byte, CR and LF, so a body handled as a C string or as text would come back
  // changed.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  const std::pair<std::string, std::string> objects[] = {
      {Name("binary.bin"), every_byte},
      {Name("empty.txt"), ""},
      {Name("large.bin"), RandomBytes(5 * 1024 * 1024 + 7, 1)},
      // Reserved and non-ASCII characters reach the store percent-encoded and signed as sent.
      {Name("dir/sp ace+plus%ü(1)!*~'.bin", "dir/sp%20ace%2Bplus%25%C3%BC%281%29%21%2A~%27.bin"), "odd name"},
  };
  for (const auto& [name, data] : objects) {
    client.PutObject(Bucket(), name, data, "application/octet-stream");
    auto object = client.GetObject(Bucket(), name);
    const std::string back = ReadAll(*object);
    // Sizes are compared first, and the contents only as a bool, so that a failure prints two
    // numbers and not megabytes of binary data.
    EXPECT_EQ(back.size(), data.size()) << name;
    EXPECT_TRUE(back == data) << name;
  }
}

// A file holding `data`, open for reading, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    // mkstemp writes the final name over the X's, so this has to be a writable array.
    char path[] = "/tmp/storage_test.XXXXXX";
    fd_ = mkstemp(path);
    // The name goes at once while the data lives on until the descriptor is closed, so no file is
    // left behind even if the test process dies.
    unlink(path);
    if (fd_ < 0 || write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("cannot write a temporary file");
  }
  ~TempFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Files go up from where they lie (past other bytes of the same file, as in a request's spool):
// in one request up to the threshold, in parts of 8 MiB above it; a file shorter than announced
// fails the upload and leaves no object and no upload open.
TEST_F(StorageTest, FilesGoUpWholeOrInPartsAndAShortOneLeavesNothing) {
  // Has to precede Connect, which builds the storage from cfg_. With 16 MiB as the threshold,
  // at-threshold.bin still goes in one request, while 16 MiB + 5 is split into 8 MiB, 8 MiB and 5
  // bytes.
  cfg_.minio.multipart_threshold_mb = 16;
  const auto client = Connect();
  constexpr uint64_t kMiB = 1024 * 1024;
  const struct {
    const char* name;
    uint64_t size;
  } files[] = {{"empty.bin", 0}, {"small.bin", 300 * 1024 + 1}, {"at-threshold.bin", 16 * kMiB},
               {"three-parts.bin", 16 * kMiB + 5}};
  // What the process stored counts each stored file once, with its bytes; a failed one counts nothing.
  const storage::StoredTotals before = storage::Stored();
  // The totals belong to the process and other tests add to them, so only the difference from
  // `before` is checked.
  uint64_t stored_bytes = 0;
  for (const auto& f : files) {
    // The seeds come out as 0, 2, 96 and 4, so the two large files differ in content and not just
    // in length.
    const std::string data = RandomBytes(f.size, static_cast<unsigned>(f.size % 97));
    const std::string lead_in = "bytes of another part\r\n";
    // Bytes stand on both sides of the data, so an upload that starts too early or runs too far
    // changes what is read back.
    const TempFile file(lead_in + data + "\r\n--boundary--");
    const std::string name = Name(f.name);
    uint64_t sent = 0;
    // The lead-in is 23 bytes long, so small.bin is sent from offset 23 for 307201 bytes. The
    // callback receives increments, which must add up to the size whether one request or several
    // carried them.
    client.PutFile(Bucket(), name, {file.fd(), lead_in.size(), f.size}, "application/octet-stream",
                   [&](uint64_t n) { sent += n; });
    EXPECT_EQ(sent, f.size) << f.name;
    EXPECT_TRUE(ReadAll(*client.GetObject(Bucket(), name)) == data) << f.name;
    stored_bytes += f.size;
  }
  EXPECT_EQ(storage::Stored().objects - before.objects, std::size(files));
  EXPECT_EQ(storage::Stored().bytes - before.bytes, stored_bytes);

  const std::string data = RandomBytes(9 * kMiB, 5);
  const TempFile file(data);
  // The file holds 9 MiB. Announced as 9 MiB + 1 it stays under the threshold and fails within a
  // single request; announced as 17 MiB it goes in parts and ends inside the second one.
  for (const uint64_t announced : {9 * kMiB + 1, 17 * kMiB}) {
    const std::string name = Name("short-" + std::to_string(announced) + ".bin");
    EXPECT_THROW(client.PutFile(Bucket(), name, {file.fd(), 0, announced}), storage::Error) << announced;
    EXPECT_THROW(client.GetObject(Bucket(), name), storage::Error) << announced;
    // Lists the multipart uploads still open in the bucket. The status is checked first because an
    // error reply would not contain the name either.
    const RawReply open = RawStoreRequest(cfg_.minio, "GET", "/" + Bucket() + "?uploads=", "", kEmptyHash);
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body.find(name), std::string::npos) << "an upload of " << name << " was left open";
  }
  EXPECT_EQ(storage::Stored().bytes - before.bytes, stored_bytes);
}

TEST_F(StorageTest, WrongKeysAreRefused) {
  struct Case {
    std::string access_key;
    std::string secret;
    const char* code;
  };
  // Each case spoils one half of the key pair and keeps the other valid, so the code shows which
  // half the store objected to.
  const Case cases[] = {
      {cfg_.minio.access_key_id, "not-the-secret", "SignatureDoesNotMatch"},
      {"someone-else", cfg_.minio.secret_access_key, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    auto cfg = cfg_;
    cfg.minio.access_key_id = c.access_key;
    cfg.minio.secret_access_key = c.secret;
    testing::internal::CaptureStderr();
    try {
      storage::NewMinio(cfg).ConnectMinio();
      ADD_FAILURE() << c.code << ": connected";
    } catch (const storage::Error& e) {
      EXPECT_EQ(e.stage(), storage::Stage::kConnect);
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.code(), c.code);
    }
    // A refusal travels in the exception alone; neither of the bucket messages may appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(StorageTest, MissingObjectAndInvalidInputFail) {
  const auto client = Connect();
  try {
    client.GetObject(Bucket(), "no/such/object.png");
    ADD_FAILURE() << "opened a missing object";
  } catch (const storage::Error& e) {
    EXPECT_EQ(e.stage(), storage::Stage::kObject);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_STREQ(e.what(), "The specified key does not exist.");
  }
  // An empty name, a parent segment and a dot segment are refused for reading and writing alike.
  // URL handling folds dot segments, so such a name could address something other than what was
  // asked for.
  for (const char* name : {"", "../dealer/x.png", "a/./b.png"}) {
    EXPECT_THROW(client.GetObject(Bucket(), name), storage::Error) << name;
    EXPECT_THROW(client.PutObject(Bucket(), name, "x"), storage::Error) << name;
  }
  // A content type taken from an upload cannot add header lines to the request.
  EXPECT_THROW(client.PutObject(Bucket(), Name("typed.txt"), "x", "text/plain\r\nx-amz-acl: public-read"),
               storage::Error);
}

TEST_F(StorageTest, UnreachableStoreIsAConnectError) {
  cfg_.minio.endpoint = "127.0.0.1:1";
  try {
    storage::NewMinio(cfg_).ConnectMinio();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const storage::Error& e) {
    EXPECT_EQ(e.stage(), storage::Stage::kConnect);
    // Status 0 means that no HTTP reply came at all, unlike the 403 of a refused key.
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
  // The endpoint is a bare host and port; one that carries a scheme is refused.
  cfg_.minio.endpoint = "http://127.0.0.1:9000";
  EXPECT_THROW(storage::NewMinio(cfg_).ConnectMinio(), storage::Error);
  // With TLS on, the plain-HTTP development store is a connection failure, not a silent downgrade.
  cfg_.minio.endpoint = config::ParseConfig("config").minio.endpoint;
  // The endpoint was read afresh because the steps above overwrote it, so TLS is the only setting
  // that differs from a working connection.
  cfg_.minio.use_ssl = true;
  try {
    storage::NewMinio(cfg_).ConnectMinio();
    ADD_FAILURE() << "TLS handshake with a plain-HTTP store succeeded";
  } catch (const storage::Error& e) {
    EXPECT_EQ(e.stage(), storage::Stage::kConnect);
    EXPECT_EQ(e.status(), 0) << e.what();
  }
}

// The store itself must refuse what a faulty client would send, or the tests above prove little.
TEST_F(StorageTest, StoreRefusesUnsignedAndTamperedRequests) {
  const auto unsigned_get = support::Request(9000, "GET", "/" + Bucket() + "/anything");
  EXPECT_EQ(unsigned_get.status, 403);
  EXPECT_NE(unsigned_get.body.find("<Code>AccessDenied</Code>"), std::string::npos);

  const std::string path = "/" + Bucket() + "/" + Name("tampered.bin");
  // The signature is valid for the stated hash, so the 400 shows that the store hashes the body
  // itself; the 404 below shows that it kept nothing.
  const auto tampered = RawStoreRequest(cfg_.minio, "PUT", path, "payload", kEmptyHash);
  EXPECT_EQ(tampered.status, 400);
  EXPECT_NE(tampered.body.find("<Code>XAmzContentSHA256Mismatch</Code>"), std::string::npos);
  EXPECT_EQ(RawStoreRequest(cfg_.minio, "GET", path, "", kEmptyHash).status, 404);
}

// A viewer route as the file modules build it.
class StorageViewerTest : public StorageTest {
 protected:
  // The base constructor has already set the test bucket, so store_ sees it. Building a storage
  // does not connect, which is why the offline one can be made here and fails only when a request
  // opens an object.
  StorageViewerTest() : store_(cfg_) {
    auto offline = cfg_;
    offline.minio.endpoint = "127.0.0.1:1";
    offline_ = std::make_unique<storage::MinioStorage>(offline);
    router_.SetErrorHandler(api::ErrorHandler);
    router_.Get("/viewer/*", [this](http::Ctx& c) { View(c, store_); });
    router_.Get("/offline/*", [this](http::Ctx& c) { View(c, *offline_); });
    server_ = std::make_unique<http::Server>(http::ServerOptions{.name = "storage-test"}, router_);
    server_->Start("127.0.0.1:0");
    // Connecting happens inside requests and may write to stderr, so the capture stays open for
    // the whole test. Tests of this fixture therefore call ConnectMinio directly, not Connect.
    testing::internal::CaptureStderr();
  }
  ~StorageViewerTest() override {
    server_->Shutdown(std::chrono::seconds(5));
    testing::internal::GetCapturedStderr();
  }
  static void View(http::Ctx& c, const storage::MinioStorage& store) {
    try {
      // A missing object or a dead store shows up in Open, before any of the reply is sent, so it
      // can still become a JSON error.
      storage::StoredObject object = store.Open(c.Param("*"));
      c.SendStream(std::move(object.body), object.content_type);
    } catch (const storage::Error& e) {
      throw api::FileError(e.what());
    }
  }
  uint16_t Port() const { return server_->Port(); }

  storage::MinioStorage store_;
  std::unique_ptr<storage::MinioStorage> offline_;
  http::Router router_;
  // Declared last and so destroyed first, while the router and the storages its handlers use still
  // exist.
  std::unique_ptr<http::Server> server_;
};

TEST_F(StorageViewerTest, StreamsTheObjectWithItsMediaType) {
  const std::string data = RandomBytes(3 * 1024 * 1024 + 11, 3);
  const std::string name = Name("viewer/Photo_1.PNG");
  // No media type is passed, so the image/png expected below has to be worked out by the code
  // under test, from a name whose extension is in capitals.
  store_.ConnectMinio().PutObject(Bucket(), name, data);

  const auto reply = support::Request(Port(), "GET", "/viewer/" + name);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "image/png");
  EXPECT_EQ(reply.body.size(), data.size());
  EXPECT_TRUE(reply.body == data);
}

TEST_F(StorageViewerTest, FailuresBeforeTheFirstByteAnswerTheErrorObject) {
  const auto missing = support::Request(Port(), "GET", "/viewer/no/such/file.png");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, R"({"error":true,"msg":"The specified key does not exist."})");

  const auto offline = support::Request(Port(), "GET", "/offline/any.png");
  EXPECT_EQ(offline.status, 500);
  const auto json = offline.Json().as_object();
  EXPECT_EQ(json.at("error"), true);
  EXPECT_NE(json.at("msg").as_string().find("127.0.0.1 port 1"), std::string::npos) << offline.body;
}

}  // namespace
