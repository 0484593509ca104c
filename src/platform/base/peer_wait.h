// Told by a peer client around a call that blocks on a remote server (object store, identity
// server, mail), so whoever owns the calling thread can lend another thread meanwhile.
#pragma once

#include "platform/base/fiber.h"

namespace base {

class PeerWait {
 public:
  virtual ~PeerWait() = default;
  virtual void BeginWait() = 0;
  virtual void EndWait() = 0;
};

// A PeerWait that does nothing: for callers whose threads need no stand-in (tools, tests).
PeerWait& NoPeerWait();

// Marks the scope of one blocking call.
class WaitingOnPeer {
 public:
  explicit WaitingOnPeer(PeerWait& wait) : wait_(wait) { wait_.BeginWait(); }
  ~WaitingOnPeer() { wait_.EndWait(); }
  WaitingOnPeer(const WaitingOnPeer&) = delete;
  WaitingOnPeer& operator=(const WaitingOnPeer&) = delete;

 private:
  PeerWait& wait_;
};

// Runs `call`, which blocks on a remote server, off the event loop (base::Blocking), its
// thread marked as waiting on a peer meanwhile. Gives what `call` returns.
template <class F>
auto WaitOnPeer(PeerWait& wait, F&& call) {
  return Blocking([&] {
    const WaitingOnPeer waiting(wait);
    return call();
  });
}

}  // namespace base
