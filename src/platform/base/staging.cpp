/*
 * Keeps temporary data in nameless files inside one directory per process, made on first use under
 * the system's temporary directory. A StagingFile takes its descriptor from that directory,
 * appends through Write and exposes the content through a memory mapping that View makes and Write
 * drops. FileRangeReader streams a slice of a descriptor with positioned reads. The directory name
 * carries the process id, which is how RemoveAbandonedStaging tells leftovers from directories
 * still in use.
 */
#include "platform/base/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/base/fiber.h"

namespace base {
namespace {

constexpr size_t kLargeWrite = 64 * 1024;
constexpr std::string_view kPrefix = "dealer-staging-";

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
    // Held while the directory is made, so threads asking at the same time for the first time
    // share one.
    std::lock_guard lock(mutex_);
    if (path_.empty()) Make();
    return path_;
  }

  // Whether `path` is this process's directory now.
  bool Is(const std::string& path) {
    std::lock_guard lock(mutex_);
    return path == path_;
  }

  // A new file in the directory that no name reaches: its descriptor.
  int NewFile() {
    for (int attempt = 0;; ++attempt) {
      const std::string dir = Path();
      int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No O_TMPFILE here: a file made exclusively under a drawn name, unlinked at once.
        std::string path = dir + "/upload-XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) ::unlink(path.c_str());
      }
      if (fd >= 0) return fd;
      const int error = errno;
      // The cached directory has vanished: forget it and try once more with a new one. A second
      // ENOENT is reported, so the loop cannot go on forever.
      if (error == ENOENT && attempt == 0) {
        Forget(dir);
        continue;
      }
      throw std::system_error(error, std::generic_category(), "cannot create a staging file in " + dir);
    }
  }

 private:
  void Make() {
    std::string path =
        std::string(P_tmpdir) + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(path.data()))
      ThrowErrno("cannot create the staging directory under " P_tmpdir);  // mode 0700
    path_ = std::move(path);
  }
  void Forget(const std::string& dir) {
    std::lock_guard lock(mutex_);
    // Clears only the path the caller saw fail; another thread may have replaced it already, and
    // that new directory must stay.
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

size_t RemoveAbandonedStaging() {
  namespace fs = std::filesystem;
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(P_tmpdir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // dealer-staging-<pid>-<suffix>
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    pid_t pid = 0;
    const auto [end_of_pid, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The number must be positive and followed by a dash: "dealer-staging-123-abc" gives 123,
    // while "dealer-staging-123" is left alone.
    if (parsed != std::errc() || pid <= 0 || end_of_pid == rest.data() + rest.size() ||
        *end_of_pid != '-')
      continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped, as is a directory owned by
    // another user.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // Process ids are reused, so a directory bearing our own id but not our current path is a
    // leftover from an earlier process. For other ids, signal 0 only tests existence; a failure
    // other than ESRCH, such as EPERM, counts as alive.
    const bool gone = pid == ::getpid() ? !TheDirectory().Is(it->path().string())
                                        : ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) continue;
    std::error_code removal;
    fs::remove_all(it->path(), removal);  // never follows a link inside
    if (!removal) ++removed;
  }
  return removed;
}

size_t FileRangeReader::Read(char* buffer, size_t size) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, range_.size - done_));
  if (want == 0) return 0;
  ssize_t n = -1;
  do {
    // pread leaves the shared file offset alone, so reading does not move where Write appends.
    n = pread(range_.fd, buffer, want, static_cast<off_t>(range_.offset + done_));
  } while (n < 0 && errno == EINTR);
  // Zero bytes before the range is finished means the file is shorter than promised; it becomes
  // EIO, since returning 0 would look like a normal end.
  if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read a staged file");
  done_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

StagingFile::StagingFile() : fd_(TheDirectory().NewFile()) {}

StagingFile::~StagingFile() { Close(); }

// The source is left with descriptor -1 and no mapping, so its destructor releases nothing.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

void StagingFile::Write(std::string_view data) {
  // A large write may wait on the disk: from a fiber it leaves the event loop.
  if (data.size() >= kLargeWrite && Fiber::Current()) {
    // The pool thread has no current fiber, so the nested call goes straight to the loop below.
    Blocking([&] { Write(data); });
    return;
  }
  // The mapping covers only the size at the time it was made. Any view handed out earlier is
  // invalid from here on.
  Unmap();
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write a staging file");
    }
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
}

std::string_view StagingFile::View() {
  // mmap refuses a length of zero, so an empty file gets an empty view.
  if (size_ == 0) return {};
  if (!mapped_) {
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) ThrowErrno("cannot map a staging file");
    mapped_ = mapped;
    mapped_size_ = static_cast<size_t>(size_);
  }
  return {static_cast<const char*>(mapped_), mapped_size_};
}

void StagingFile::Unmap() {
  if (mapped_) ::munmap(mapped_, mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
}

std::optional<std::string> StagingFile::Close() {
  Unmap();
  if (fd_ < 0) return std::nullopt;
  // Cleared before closing, so a second Close, or the destructor after it, cannot close a
  // descriptor number that has since been reused.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close is interrupted, so EINTR counts as closed and is
  // not retried.
  if (::close(fd) != 0 && errno != EINTR)
    return "close a staging file: " + std::generic_category().message(errno);
  return std::nullopt;
}

}  // namespace base
