// Files staged on local disk: request bodies too large to hold in memory, and the uploads in
// them on their way to the object store. Each lives in the process's private staging directory
// (mode 0700) and has no name: it is made with O_TMPFILE (mode 0600) and is gone when its
// descriptor closes, whatever happened in between, so no name can be guessed, no planted link
// followed, and nothing is left behind by a crash. Where the file system knows no O_TMPFILE, the
// file is made exclusively (mkostemp: mode 0600, never through a symlink) and unlinked at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/byte_source.h"

namespace base {

// The process's staging directory, made at first use under the system's temporary directory:
// <tmp>/dealer-staging-<pid>-XXXXXX, made again when something (a temporary-file cleaner)
// removed it. Removed at exit when empty. Throws std::system_error when it cannot be made.
std::string StagingDirectory();

// Removes the staging directories that processes which no longer run left behind (a process that
// crashed or was killed never removes its own): those under the system's temporary directory
// that belong to this user and name a pid no process has, or this process's pid but are not its
// own directory (an earlier process had the pid). Directories of running processes, of other
// users and anything that is no plain directory are left alone. Gives how many were removed.
size_t RemoveAbandonedStaging();

// Bytes [offset, offset + size) of an open file, read where they lie.
struct FileRange {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string sha256;  // of the bytes, as lowercase hex, when it was taken as they were written
};

// The bytes of a FileRange in order, read where they lie (the file's own offset is left alone).
// Throws std::system_error when the file cannot be read.
class FileRangeReader final : public ByteSource {
 public:
  explicit FileRangeReader(const FileRange& range) : range_(range) {}
  size_t Read(char* buffer, size_t size) override;

 private:
  FileRange range_;
  uint64_t done_ = 0;
};

class StagingFile {
 public:
  // A new empty file of its own, open for reading and writing. Throws std::system_error.
  StagingFile();
  ~StagingFile();
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Appends all of `data`; a large write from a fiber waits on the blocking pool, not on the
  // event loop. Throws std::system_error.
  void Write(std::string_view data);
  // The bytes written so far.
  uint64_t Size() const { return size_; }
  // The open file, for reads at given offsets (pread); -1 once closed.
  int Descriptor() const { return fd_; }
  // Everything written so far as one read-only view, mapped rather than read; valid until the
  // next Write or the close. Throws std::system_error.
  std::string_view View();
  // Closes the file now, and its bytes go; the error text when closing failed. The destructor
  // does the same for a file still open.
  std::optional<std::string> Close();

 private:
  void Unmap();

  int fd_ = -1;
  uint64_t size_ = 0;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
};

}  // namespace base
