// Every target runs its input on a stack the size of a request's fiber in the server, with a
// guard page below it: what uses stack in proportion to its input faults here as it would there.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz.h"

namespace {

struct Run {
  const uint8_t* data;
  size_t size;
};

void* RunInput(void* arg) {
  const auto* run = static_cast<const Run*>(arg);
  fuzz::TestOneInput(run->data, run->size);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, fuzz::kServerStack);
  pthread_attr_setguardsize(&attr, 4096);
  Run run{data, size};
  pthread_t thread;
  if (pthread_create(&thread, &attr, RunInput, &run) != 0) {
    std::perror("pthread_create");
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
