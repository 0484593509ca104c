// Time layouts: date-times as bodies, queries, tokens and the database give them
// (records::ParseTimestamp) and as replies write them (records::FormatRfc3339), which must read
// back as the same instant; and the log time layout (logging::FormatTime) over any instant.
//
// Input: the text to parse, a NUL, then a log layout.
#include <chrono>

#include "fuzz.h"
#include "platform/records/timestamp.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.Until(std::string_view("\0", 1));
  const std::string_view layout = in.Rest();
  const std::optional<records::Timestamp> t = records::ParseTimestamp(text);
  if (t) {
    const std::string written = records::FormatRfc3339(*t);
    const std::optional<records::Timestamp> again = records::ParseTimestamp(written);
    if (!again || *again != *t) fuzz::Fault("a written time does not read back", std::string(text) + " -> " + written);
    // The system clock counts nanoseconds: it reaches the years 1678 to 2262.
    using Clock = std::chrono::system_clock;
    if (*t > std::chrono::time_point_cast<std::chrono::microseconds>(Clock::time_point::min()) &&
        *t < std::chrono::time_point_cast<std::chrono::microseconds>(Clock::time_point::max()))
      logging::FormatTime(std::chrono::time_point_cast<Clock::duration>(*t), layout);
  }
  logging::FormatTime(std::chrono::system_clock::now(), layout);
  return 0;
}
