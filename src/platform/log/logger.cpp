#include "platform/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/config/config.h"

namespace logging {
namespace {

// Where records go. Lines are handed to a writer thread, which writes what gathered in one go:
// a request never waits on a terminal, a pipe or a disk to log. The writer is woken by the first
// line after a quiet spell and lets kGather pass before it writes, so a busy server pays one
// wake-up and one write per stretch, not per line. Past kMaxPending bytes a caller waits for the
// writer instead of growing the backlog without bound.
struct Sink {
  static constexpr size_t kMaxPending = 8 * 1024 * 1024;
  static constexpr auto kGather = std::chrono::milliseconds(5);

  ~Sink() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();  // what was logged before the exit is written
  }

  void Add(std::string_view line) {
    std::unique_lock lock(mutex);
    if (capture) {
      capture(line);
      return;
    }
    if (pending.size() >= kMaxPending) {
      draining = true;
      wake.notify_one();
      written.wait(lock, [this] { return pending.size() < kMaxPending; });
    }
    const bool idle = pending.empty();
    pending.append(line);
    if (!writer.joinable()) writer = std::thread([this] { Run(); });
    if (idle) wake.notify_one();
  }

  // Waits, with `lock` held on the mutex, until every line added so far is written.
  void Drain(std::unique_lock<std::mutex>& lock) {
    draining = true;
    wake.notify_one();
    written.wait(lock, [this] { return pending.empty() && !writing; });
  }

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !pending.empty(); });
      if (pending.empty()) return;
      wake.wait_for(lock, kGather, [this] { return stopping || draining; });
      draining = false;
      std::string batch;
      batch.swap(pending);
      FILE* out = to_stdout ? stdout : stderr;
      FILE* copy = file;
      writing = true;
      written.notify_all();  // room again for callers held at the bound
      lock.unlock();
      fwrite(batch.data(), 1, batch.size(), out);
      fflush(out);
      if (copy) {
        fwrite(batch.data(), 1, batch.size(), copy);
        fflush(copy);
      }
      lock.lock();
      writing = false;
      written.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;     // lines are waiting, or the process ends
  std::condition_variable written;  // the writer took or finished a batch
  std::string pending;
  bool writing = false;
  bool draining = false;  // someone waits for everything to be written
  bool stopping = false;
  std::thread writer;
  std::atomic<int> min_level{static_cast<int>(Level::kDebug)};
  std::string layout;
  std::atomic<int> layout_version{0};  // counts the changes of `layout`
  std::atomic<bool> to_stdout{false};  // also read by the fatal-signal report
  FILE* file = nullptr;  // debug.log when prettier
  std::function<void(std::string_view)> capture;
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

void Write(std::string_view line) { TheSink().Add(line); }

}  // namespace

int OutputDescriptor() { return TheSink().to_stdout.load(std::memory_order_relaxed) ? STDOUT_FILENO : STDERR_FILENO; }

namespace {

// Appends `what` as JSON text (a value, or a string quoted and escaped), written straight into
// the line.
template <class T>
void AppendJson(std::string& out, const T& what) {
  boost::json::serializer writer;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    writer.reset(&what);
  } else {
    writer.reset(boost::json::string_view(what.data(), what.size()));
  }
  char buffer[1024];
  while (!writer.done()) out.append(writer.read(buffer));
}

// A value longer than this is cut to it, with a marker that gives its whole length: a client's
// 4 MB field must not become a 4 MB line.
constexpr size_t kMaxValueBytes = 1024;

// The first kMaxValueBytes of `text` (never half a UTF-8 character) and the marker.
std::string Cut(std::string_view text) {
  size_t end = kMaxValueBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "…[cut: " + std::to_string(text.size()) + " bytes]";
  return out;
}

// A string over the bound is cut; any other value whose JSON text is over it is logged as the cut
// text.
void AppendCapped(std::string& out, const boost::json::value& value) {
  if (value.is_string()) {
    const boost::json::string& text = value.get_string();
    if (text.size() <= kMaxValueBytes) return AppendJson(out, value);
    return AppendJson(out, Cut(text));
  }
  // Written in place; taken back and cut only in the rare case it is too long.
  const size_t start = out.size();
  AppendJson(out, value);
  if (out.size() - start <= kMaxValueBytes) return;
  const std::string text = out.substr(start);
  out.resize(start);
  AppendJson(out, Cut(text));
}

// The time layout, copied per thread and copied again only after it changed.
const std::string& CurrentLayout() {
  thread_local std::string layout;
  thread_local int seen = -1;
  Sink& s = TheSink();
  const int version = s.layout_version.load(std::memory_order_acquire);
  if (version != seen) {
    std::lock_guard lock(s.mutex);
    layout = s.layout;
    seen = s.layout_version.load(std::memory_order_relaxed);
  }
  return layout;
}

void Pad(std::string& out, long value, int width, char fill = '0') {
  std::string digits = std::to_string(value);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), fill);
  out += digits;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kFullMonths[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void Zone(std::string& out, long offset, bool z_for_utc, bool colon, bool seconds_too) {
  if (z_for_utc && offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  Pad(out, offset / 3600, 2);
  if (colon) out += ':';
  Pad(out, (offset / 60) % 60, 2);
  if (seconds_too) {
    if (colon) out += ':';
    Pad(out, offset % 60, 2);
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    default: return "";
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const time_t secs = static_cast<time_t>(floor<seconds>(since).count());
  if (layout.empty()) return std::to_string(secs);
  const long nanos = static_cast<long>((duration_cast<nanoseconds>(since) % seconds(1)).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff;

  std::string out;
  std::string_view l = layout;
  while (!l.empty()) {
    auto take = [&](std::string_view token) {
      if (!StartsWith(l, token)) return false;
      l.remove_prefix(token.size());
      return true;
    };
    if (take("2006")) Pad(out, tm.tm_year + 1900, 4);
    else if (take("January")) out += kFullMonths[tm.tm_mon];
    else if (take("Jan")) out += kMonths[tm.tm_mon];
    else if (take("Monday") || take("Mon")) out += kDays[tm.tm_wday];
    else if (take("MST")) out += tm.tm_zone ? tm.tm_zone : "UTC";
    else if (take("Z07:00:00")) Zone(out, offset, true, true, true);
    else if (take("Z07:00")) Zone(out, offset, true, true, false);
    else if (take("Z0700")) Zone(out, offset, true, false, false);
    else if (take("Z07")) { Zone(out, offset, true, false, false); if (offset) out.resize(out.size() - 2); }
    else if (take("-07:00:00")) Zone(out, offset, false, true, true);
    else if (take("-07:00")) Zone(out, offset, false, true, false);
    else if (take("-0700")) Zone(out, offset, false, false, false);
    else if (take("-07")) { Zone(out, offset, false, false, false); out.resize(out.size() - 2); }
    else if (take("01")) Pad(out, tm.tm_mon + 1, 2);
    else if (take("02")) Pad(out, tm.tm_mday, 2);
    else if (take("_2")) Pad(out, tm.tm_mday, 2, ' ');
    else if (take("06")) Pad(out, (tm.tm_year + 1900) % 100, 2);
    else if (take("15")) Pad(out, tm.tm_hour, 2);
    else if (take("03")) Pad(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2);
    else if (take("04")) Pad(out, tm.tm_min, 2);
    else if (take("05")) Pad(out, tm.tm_sec, 2);
    else if (take("PM")) out += tm.tm_hour >= 12 ? "PM" : "AM";
    else if ((StartsWith(l, ".0") || StartsWith(l, ".9") || StartsWith(l, ",0") ||
              StartsWith(l, ",9"))) {
      // A run of 0s keeps trailing zeros; a run of 9s trims them.
      const char sep = l[0];
      const char digit = l[1];
      size_t n = 1;
      while (n < l.size() && l[n] == digit) ++n;
      const size_t width = std::min<size_t>(n - 1, 9);
      l.remove_prefix(n);
      std::string frac;
      Pad(frac, nanos, 9);
      frac.resize(width);
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (frac.empty()) continue;
      }
      out += sep;
      out += frac;
    } else if (take("1")) out += std::to_string(tm.tm_mon + 1);
    else if (take("2")) out += std::to_string(tm.tm_mday);
    else if (take("3")) out += std::to_string(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
    else if (take("4")) out += std::to_string(tm.tm_min);
    else if (take("5")) out += std::to_string(tm.tm_sec);
    else {
      out += l.front();
      l.remove_prefix(1);
    }
  }
  return out;
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_.emplace_back(std::string(key), boost::json::string(value));
  return *this;
}
Event& Event::Uncut(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  uncut_.push_back(fields_.size());
  fields_.emplace_back(std::string(key), boost::json::string(value));
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled_) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Json(std::string_view key, boost::json::value value) {
  if (enabled_) fields_.emplace_back(std::string(key), std::move(value));
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled_) return;
  std::string line = "{\"level\":\"";
  line += LevelName(level_);
  line += '"';
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& [key, value] = fields_[i];
    line += ',';
    AppendJson(line, key);
    line += ':';
    if (std::find(uncut_.begin(), uncut_.end(), i) != uncut_.end()) AppendJson(line, value);
    else AppendCapped(line, value);
  }
  const std::string& layout = CurrentLayout();
  const std::string time = FormatTime(std::chrono::system_clock::now(), layout);
  line += ",\"time\":";
  if (layout.empty()) line += time;
  else AppendJson(line, time);
  if (!message.empty()) {
    line += ",\"message\":";
    AppendJson(line, message);
  }
  line += "}\n";
  Write(line);
  // What comes before an abort or an exit must be out first.
  if (level_ >= Level::kFatal) Flush();
}

bool Logger::Enabled(Level level) const {
  const int min = TheSink().min_level.load(std::memory_order_relaxed);
  return static_cast<int>(level) >= min && min != static_cast<int>(Level::kDisabled) &&
         level != Level::kDisabled;
}

Event Logger::At(Level level) const { return Event(level, Enabled(level)); }

void SetMinimumLevel(Level level) { TheSink().min_level = static_cast<int>(level); }

void SetTimeLayout(std::string layout) {
  std::lock_guard lock(TheSink().mutex);
  TheSink().layout = std::move(layout);
  TheSink().layout_version.fetch_add(1, std::memory_order_release);
}

void SetCaptureSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(TheSink().mutex);
  TheSink().capture = std::move(sink);
}

Logger Default() { return Logger{}; }

void Flush() {
  std::unique_lock lock(TheSink().mutex);
  TheSink().Drain(lock);
}

Logger NewLogger(const config::Config& cfg) {
  SetTimeLayout(cfg.logger.time_format);
  {
    Sink& s = TheSink();
    std::unique_lock lock(s.mutex);
    s.Drain(lock);  // the writer holds no stream while they change
    if (s.file) {
      fclose(s.file);
      s.file = nullptr;
    }
    s.to_stdout = cfg.logger.prettier;
    if (cfg.logger.prettier) {
      // An open failure leaves only standard output.
      const int fd = open("debug.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
      if (fd >= 0) s.file = fdopen(fd, "a");
    }
  }
  SetMinimumLevel(static_cast<Level>(cfg.logger.level));
  return Logger{};
}

}  // namespace logging
