/*
 * Creates, fills, reads back and deletes temporary files for uploads. One process-wide Directory,
 * made lazily under a mutex, hands each StagingFile a fresh descriptor and path, which that object
 * then owns. Callers write, rewind and then read, since both directions share the descriptor's
 * single offset.
 */
#include "platform/resource/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/base/fiber.h"

namespace resource {
namespace {

constexpr size_t kLargeWrite = 64 * 1024;

[[noreturn]] void ThrowErrno(const std::string& what) {
  const int error = errno;
  throw std::system_error(error, std::generic_category(), what);
}

// The directory, made once; made again when something (a temporary-file cleaner) removed it.
class Directory {
 public:
  ~Directory() {
    if (!path_.empty()) ::rmdir(path_.c_str());  // only when empty; files in use are never lost
  }

  std::string Path() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) Make();
    return path_;
  }

  // A new file in the directory: its descriptor and path.
  std::pair<int, std::string> NewFile() {
    // One retry only: with ENOENT on the first attempt the cached directory is forgotten and Path
    // makes another; a second ENOENT, or a different error, is thrown.
    for (int attempt = 0;; ++attempt) {
      const std::string dir = Path();
      std::string path = dir + "/upload-XXXXXX";
      // mkostemp replaces the X's in place, so `path` holds the real name afterwards.
      const int fd = ::mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) return {fd, std::move(path)};
      const int error = errno;
      if (error == ENOENT && attempt == 0) {
        Forget(dir);
        continue;
      }
      throw std::system_error(error, std::generic_category(),
                              "cannot create a staging file in " + dir);
    }
  }

 private:
  // Path calls this with the mutex held, so threads racing at first use get one directory.
  void Make() {
    std::string path =
        std::string(P_tmpdir) + "/dealer-staging-" + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(path.data()))
      ThrowErrno("cannot create the staging directory under " P_tmpdir);  // mode 0700
    path_ = std::move(path);
  }
  void Forget(const std::string& dir) {
    std::lock_guard lock(mutex_);
    // Another thread may have replaced the directory since the caller's attempt failed; comparing
    // first keeps that newer path.
    if (path_ == dir) path_.clear();
  }

  std::mutex mutex_;
  std::string path_;
};

Directory& TheDirectory() {
  static Directory directory;
  return directory;
}

}  // namespace

std::string StagingDirectory() { return TheDirectory().Path(); }

StagingFile::StagingFile() {
  auto [fd, path] = TheDirectory().NewFile();
  fd_ = fd;
  path_ = std::move(path);
}

StagingFile::~StagingFile() { Remove(); }

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // With -1 and an empty path, the moved-from object's destructor neither closes nor unlinks what
  // now belongs to this one.
  other.fd_ = -1;
  other.path_.clear();
}

void StagingFile::Write(std::string_view data) {
  // A large write may wait on the disk: from a fiber it leaves the event loop.
  if (data.size() >= kLargeWrite && base::Fiber::Current()) {
    // The nested call must run where no fiber is current, so that it falls through to the loop
    // below instead of coming back here.
    base::Blocking([&] { Write(data); });
    return;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write the staging file " + path_);
    }
    // A write may be short: if 60 of 100 bytes went out, the next round sends the other 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void StagingFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) ThrowErrno("cannot rewind the staging file " + path_);
}

size_t StagingFile::Read(char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) ThrowErrno("cannot read the staging file " + path_);
  }
}

// Repeated calls are harmless: the first resets both fields, so a later one, or the destructor,
// finds nothing to do and returns none.
std::optional<std::string> StagingFile::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return std::nullopt;
  std::optional<std::string> error;
  if (::unlink(path_.c_str()) != 0) {
    const int code = errno;
    error = "remove " + path_ + ": " + std::generic_category().message(code);
  }
  // Cleared even when unlink failed, so removal is tried once and its error reported once.
  path_.clear();
  return error;
}

}  // namespace resource
