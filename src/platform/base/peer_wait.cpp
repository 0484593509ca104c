/*
 * Supplies one shared wait object without state, built on first use.
 */
#include "platform/base/peer_wait.h"

namespace base {

PeerWait& NoPeerWait() {
  struct None final : PeerWait {
    void BeginWait() override {}
    void EndWait() override {}
  };
  static None none;
  return none;
}

}  // namespace base
