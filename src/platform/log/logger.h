// Structured JSON logger: one object per line with "level", the caller's fields, "time" and
// "message". Output, minimum level and time layout are process-wide; Logger is a cheap handle.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {
struct Config;
}

namespace logging {

enum class Level { kTrace = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5, kDisabled = 7 };

std::string_view LevelName(Level level);

// Formats `t` with a layout written in terms of the reference time Mon Jan 2 15:04:05 MST 2006
// (e.g. "2006-01-02T15:04:05Z07:00"). An empty layout gives whole Unix seconds.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

class Event {
 public:
  Event(Level level, bool enabled) : level_(level), enabled_(enabled) {}
  Event(Event&&) = default;
  // A value over 1 KiB is cut, with a marker that gives its length: outside data never makes a
  // line long.
  Event& Str(std::string_view key, std::string_view value);
  // The program's own text (a statement's SQL, whose values are bound apart), logged whole.
  Event& Uncut(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Err(std::string_view error_text) { return Str("error", error_text); }
  Event& Json(std::string_view key, boost::json::value value);
  void Msg(std::string_view message);

 private:
  Level level_;
  bool enabled_;
  std::vector<std::pair<std::string, boost::json::value>> fields_;
  std::vector<size_t> uncut_;  // indexes into fields_
};

class Logger {
 public:
  Event Trace() const { return At(Level::kTrace); }
  Event Debug() const { return At(Level::kDebug); }
  Event Info() const { return At(Level::kInfo); }
  Event Warn() const { return At(Level::kWarn); }
  Event Error() const { return At(Level::kError); }
  Event Fatal() const { return At(Level::kFatal); }
  Event Panic() const { return At(Level::kPanic); }
  Event At(Level level) const;
  bool Enabled(Level level) const;
};

// Sets the process-wide sink, minimum level and time layout from the configuration: with
// `logger.prettier` records go to standard output and are appended to ./debug.log, otherwise
// to standard error.
Logger NewLogger(const config::Config& cfg);

// Process-wide settings, exposed for tests and tools.
void SetMinimumLevel(Level level);
void SetTimeLayout(std::string layout);
// Redirects every record to `sink` (used by tests to capture records); nullptr restores.
void SetCaptureSink(std::function<void(std::string_view line)> sink);
// Records are written behind the caller's back; this waits until every one so far is out, for
// whoever writes to the same streams directly.
void Flush();

// The descriptor records go to (standard output or standard error), for whoever must write a
// line where no allocation or lock may happen.
int OutputDescriptor();

// The process-wide logger.
Logger Default();

}  // namespace logging
