// Files staged on local disk before they go to the object store. Each one lives in a private
// directory of the process (mode 0700) under a name drawn for it alone (mkostemp: created
// exclusively, never through a symlink, mode 0600), and is removed when its owner lets go of it,
// whatever happened in between; so two uploads of one name never share bytes, and nothing
// outside the directory can be reached through a planted link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace resource {

// The process's staging directory, made at first use under the system's temporary directory:
// <tmp>/dealer-staging-<pid>-XXXXXX. Removed at exit when empty. Throws std::system_error when it
// cannot be made.
std::string StagingDirectory();

class StagingFile {
 public:
  // A new empty file of its own in the staging directory, open for reading and writing.
  // Throws std::system_error.
  StagingFile();
  ~StagingFile();
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  const std::string& Path() const { return path_; }
  // Appends all of `data`; throws std::system_error.
  void Write(std::string_view data);
  // Back to the first byte, for reading what was written.
  void Rewind();
  // Up to `size` bytes from the current position; 0 at the end. Throws std::system_error.
  size_t Read(char* buffer, size_t size);
  // The open file, for reads at given offsets (pread); -1 once removed.
  int Descriptor() const { return fd_; }
  // Closes and removes the file now; the error text when removing failed. The destructor does
  // the same for a file still there.
  std::optional<std::string> Remove();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace resource
