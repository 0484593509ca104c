// A body produced while it is sent: Read fills `buffer` and returns the byte count, 0 at the
// end. It may block; an exception aborts the transfer.
#pragma once

#include <cstddef>

namespace base {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(char* buffer, size_t size) = 0;
};

}  // namespace base
