// The threads that run what may block, handed over by fibers (base::Blocking): transactions on
// pooled database connections and file staging. Peer exchanges never come here: they wait on
// the event loop (base/transfer.h). Its queue has no bound: a fiber's work is never refused.
#pragma once

#include "platform/base/executor.h"

namespace http {

class WorkerPool : public base::Executor {
 public:
  explicit WorkerPool(int threads) : Executor(threads) {}
};

}  // namespace http
