#include "platform/base/fiber.h"

#include <algorithm>

namespace base {
namespace {

thread_local Fiber* current_fiber = nullptr;

}  // namespace

// Out of line, so every call reads the thread's own variable afresh instead of an address the
// compiler kept from before a suspension.
Fiber* Fiber::Current() { return current_fiber; }

void Fiber::Describe(std::string_view method, std::string_view target, std::string_view request_id) {
  // JSON-ready: the report writes it between quotes as it stands. Anything but printable ASCII,
  // quotes and backslashes become '?'; the query (which may carry personal data) is left out and
  // a long path cut, so the line stays one short line.
  size_t n = 0;
  const auto put = [&](std::string_view text) {
    for (char c : text) {
      if (n + 1 >= sizeof description_) return;
      const auto u = static_cast<unsigned char>(c);
      description_[n++] = (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') ? '?' : c;
    }
  };
  put(method);
  put(" ");
  put(target.substr(0, std::min<size_t>(target.find('?'), 200)));
  description_[n] = '\0';
  request_id_size_ = std::min(request_id.size(), sizeof request_id_ - 1);
  std::copy_n(request_id.data(), request_id_size_, request_id_);
  request_id_[request_id_size_] = '\0';
}

Fiber::Running::Running(Fiber* fiber) : previous_(current_fiber) { current_fiber = fiber; }
Fiber::Running::~Running() { current_fiber = previous_; }

}  // namespace base
