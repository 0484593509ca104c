// Date-times as kept by the system: UTC with microsecond precision.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace records {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

inline Timestamp Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// RFC 3339 in UTC ("Z"), with the fraction trimmed (none when it is zero).
std::string FormatRfc3339(Timestamp t);

// Parses RFC 3339 ("2024-01-02T03:04:05.123Z", "...+07:00") and PostgreSQL's text forms
// ("2024-01-02 03:04:05.123+00", "2024-01-02 03:04:05" as UTC). The instant must fall in the
// years 0001 to 9999 in UTC, so that FormatRfc3339 writes it back readably.
std::optional<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace records
