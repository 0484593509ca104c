/*
 * Converts between microsecond UTC instants and their date-time text, in both directions. Parsing
 * consumes one string_view from the left: small helpers check and cut off each piece, so the order
 * of the calls is the grammar, and text left over at the end makes the parse fail. Numbers are
 * range-checked only after the whole text is read, then combined into one instant and shifted to
 * UTC.
 */
#include "platform/records/timestamp.h"

#include <cctype>
#include <charconv>

namespace records {

std::string FormatRfc3339(Timestamp t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: one microsecond before
  // 1970 becomes 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                   static_cast<long>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long micros = static_cast<long>(hms.subseconds().count());
  // Padding to six digits keeps leading zeros: 5000 becomes "005000", then ".005". Zero is
  // skipped, as trimming it would leave a bare dot.
  if (micros != 0) {
    char frac[8];
    snprintf(frac, sizeof frac, "%06ld", micros);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

bool ReadInt(std::string_view& s, size_t digits, int& out) {
  if (s.size() < digits) return false;
  // Checked before from_chars, which would accept a minus sign or stop early at a non-digit.
  for (size_t i = 0; i < digits; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  std::from_chars(s.data(), s.data() + digits, out);
  s.remove_prefix(digits);
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<Timestamp> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!ReadInt(s, 4, y) || !Expect(s, '-') || !ReadInt(s, 2, mo) || !Expect(s, '-') ||
      !ReadInt(s, 2, d))
    return std::nullopt;
  long micros = 0;
  // A date alone is midnight UTC.
  if (!s.empty()) {
    if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return std::nullopt;
    s.remove_prefix(1);
    if (!ReadInt(s, 2, h) || !Expect(s, ':') || !ReadInt(s, 2, mi) || !Expect(s, ':') ||
        !ReadInt(s, 2, sec))
      return std::nullopt;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      int digits = 0;
      long value = 0;
      while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
        // Digits after the sixth are consumed but dropped, so the fraction is cut, not rounded.
        if (digits < 6) {
          value = value * 10 + (s.front() - '0');
          ++digits;
        }
        s.remove_prefix(1);
      }
      // ".5" reads as 5 and is scaled to 500000.
      if (digits == 0) return std::nullopt;
      while (digits++ < 6) value *= 10;
      micros = value;
    }
  }
  long offset_seconds = 0;
  if (!s.empty()) {
    if (s == "Z" || s == "z") {
      s.remove_prefix(1);
    } else if (s.front() == '+' || s.front() == '-') {
      const int sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
      int oh = 0, om = 0;
      if (!ReadInt(s, 2, oh)) return std::nullopt;
      if (!s.empty() && s.front() == ':') s.remove_prefix(1);
      if (!s.empty() && !ReadInt(s, 2, om)) return std::nullopt;
      // Subtracted below: 03:04:05+07:00 is 20:04:05 UTC the day before.
      offset_seconds = sign * (oh * 3600L + om * 60L);
    }
    if (!s.empty()) return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const Timestamp t = Timestamp{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} +
                      microseconds{micros} - seconds{offset_seconds};
  // Only instants that are written back with a four-digit year (and that PostgreSQL gives back
  // without an era): an offset must not carry a time into year 0 or 10000.
  static constexpr Timestamp kFirst{sys_days{year{1} / 1 / 1}};
  static constexpr Timestamp kEnd{sys_days{year{10000} / 1 / 1}};
  if (t < kFirst || t >= kEnd) return std::nullopt;
  return t;
}

}  // namespace records
