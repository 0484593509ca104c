#include "platform/base/fiber.h"

namespace base {
namespace {

thread_local Fiber* current_fiber = nullptr;

}  // namespace

// Out of line, so every call reads the thread's own variable afresh instead of an address the
// compiler kept from before a suspension.
Fiber* Fiber::Current() { return current_fiber; }

Fiber::Running::Running(Fiber* fiber) : previous_(current_fiber) { current_fiber = fiber; }
Fiber::Running::~Running() { current_fiber = previous_; }

}  // namespace base
