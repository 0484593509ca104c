/*
 * Turns a fatal signal into one JSON line on the log's descriptor, then lets the signal end the
 * process. ReportFatalSignals installs OnFatalSignal for the whole process, while the alternate
 * stack it sets up serves the calling thread alone, so other threads must call
 * UseSignalStackOnThisThread themselves. The handler gathers the signal name, the current fiber's
 * details and the UTC time in a Line on its own stack and writes it out once complete.
 */
#include "platform/log/crash.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/base/fiber.h"
#include "platform/log/logger.h"

namespace logging {
namespace {

// Everything below runs inside a signal handler: only write(2), clock_gettime(2) and plain
// arithmetic on fixed buffers.
class Line {
 public:
  // Bytes past the 512 the buffer holds are dropped, since nothing here may allocate.
  void Put(std::string_view text) {
    for (char c : text)
      if (size_ < sizeof buffer_) buffer_[size_++] = c;
  }
  void Put(uint64_t n) {
    // Twenty digits hold the largest uint64_t. They are stored lowest first (2026 as 6, 2, 0, 2)
    // and put out backwards; the do-while makes 0 print as one digit.
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (count > 0) Put(std::string_view(&digits[--count], 1));
  }
  void Pad2(uint64_t n) {
    if (n < 10) Put("0");
    Put(n);
  }
  void WriteTo(int fd) const {
    size_t done = 0;
    // write may take only part of the line, so the rest is offered again; an error gives up.
    while (done < size_) {
      const ssize_t n = write(fd, buffer_ + done, size_ - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  char buffer_[512];
  size_t size_ = 0;
};

std::string_view SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// "2026-12-18T13:10:58Z": the civil date of a Unix time, by arithmetic alone.
void PutUtc(Line& line, int64_t secs) {
  // Rounds down for times before 1970 too: -1 gives day -1 and a rest of 86399, which is 23:59:59.
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t rest = secs - days * 86400;
  // Counts days from 1 March of year 0, so a leap day falls at the end of its year. Day 20805
  // gives z 740273, era 5, doe 9788, yoe 26, doy 292 and mp 9: 18 December 2026.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.Put(static_cast<uint64_t>(year));
  line.Put("-");
  line.Pad2(static_cast<uint64_t>(month));
  line.Put("-");
  line.Pad2(static_cast<uint64_t>(day));
  line.Put("T");
  line.Pad2(static_cast<uint64_t>(rest / 3600));
  line.Put(":");
  line.Pad2(static_cast<uint64_t>(rest / 60 % 60));
  line.Put(":");
  line.Pad2(static_cast<uint64_t>(rest % 60));
  line.Put("Z");
}

void OnFatalSignal(int signal_number) {
  Line line;
  line.Put(R"({"level":"fatal","signal":")");
  line.Put(SignalName(signal_number));
  line.Put(R"(","route":")");
  const base::Fiber* fiber = base::Fiber::Current();
  line.Put(fiber ? std::string_view(fiber->Description()) : "-");
  line.Put(R"(","request_id":")");
  line.Put(fiber ? fiber->RequestId() : "-");
  line.Put(R"(","time":")");
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  PutUtc(line, now.tv_sec);
  line.Put(R"(","message":"the process ends on a fatal signal"})");
  line.Put("\n");
  line.WriteTo(OutputDescriptor());
  // SA_RESETHAND put the default action back: returning runs the faulting instruction again
  // (or, for a sent signal, raising it again) ends the process as the signal would have.
  raise(signal_number);
}

constexpr size_t kSignalStackSize = 64 * 1024;

}  // namespace

void ReportFatalSignals() {
  struct sigaction action{};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK leaves room to run after a stack overflow. SA_RESETHAND gives a second fault inside
  // the handler the default action instead of a loop, and SA_NODEFER lets the final raise act at
  // once.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal_number, &action, nullptr);
  UseSignalStackOnThisThread();
}

void UseSignalStackOnThisThread() {
  // Kept for the thread's life; given back with it.
  struct SignalStack {
    std::unique_ptr<char[]> bytes;
    // The kernel must let go of the stack before the bytes are freed, which happens after this
    // body.
    ~SignalStack() {
      if (!bytes) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  };
  thread_local SignalStack stack;
  if (stack.bytes) return;
  auto bytes = std::make_unique<char[]>(kSignalStackSize);
  stack_t ss{};
  ss.ss_sp = bytes.get();
  ss.ss_size = kSignalStackSize;
  // The memory is kept only if the kernel took it; otherwise it is freed and a later call tries
  // again.
  if (sigaltstack(&ss, nullptr) == 0) stack.bytes = std::move(bytes);
}

}  // namespace logging
