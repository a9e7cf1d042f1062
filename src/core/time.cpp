/*
 * Supplies the process's real clock and converts between epoch milliseconds and RFC 3339 text.
 * Parsing reads the fixed-width date and time by position, then moves a cursor over the optional
 * fraction and the required zone, and accepts the text only if the cursor ends at its end. Both
 * directions handle times before 1970 with a fraction that counts forward from the whole second.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

#include "core/fatal.h"

namespace harbrine {

namespace {

// Holds no state, so threads can share the one instance without a lock.
class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  // Text that is too short gives none, which lets parse_rfc3339() ask for fields before any length
  // check.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool is_at(std::string_view text, size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

const Clock& system_clock() {
  // Never destroyed: threads that outlive main (a detached writer stamping
  // its last record) may still read it while the program exits.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

std::string format_rfc3339(int64_t unix_ms, int fraction_digits) {
  if (fraction_digits != 0 && fraction_digits != 3 && fraction_digits != 6 &&
      fraction_digits != 9) {
    fatal("format_rfc3339: fraction_digits must be 0, 3, 6 or 9");
  }
  // Floor division, so 1 ms before the epoch is 23:59:59.999 of the day before.
  int64_t seconds = unix_ms / 1000;
  int64_t millis = unix_ms % 1000;
  // Integer division truncates toward zero: -1 gives 0 seconds and -1 ms, corrected here to -1
  // second and 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  // Cannot fail for any int64 of milliseconds with a 64-bit time_t.
  if (::gmtime_r(&t, &tm) == nullptr) fatal("format_rfc3339: time out of range");

  char buf[64];
  // A year past 9999 prints with more than four digits, and parse_rfc3339() does not read such
  // text back.
  int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(buf, static_cast<size_t>(len));
  if (fraction_digits > 0) {
    len = std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(millis));
    text.append(buf, static_cast<size_t>(len));
    // Adds nothing for 3 digits and "000" for 6. The check at the top keeps the count from going
    // below zero.
    text.append(static_cast<size_t>(fraction_digits - 3), '0');
  }
  text.push_back('Z');
  return text;
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!is_at(text, 4, '-') || !is_at(text, 7, '-') ||
      !(is_at(text, 10, 'T') || is_at(text, 10, 't')) || !is_at(text, 13, ':') ||
      !is_at(text, 16, ':')) {
    return std::nullopt;
  }
  // Building the date does not reject impossible values; ok() below does, so 2023-02-29 fails
  // there.
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // 60 is a leap second; it counts as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  size_t pos = 19;
  int64_t millis = 0;
  if (is_at(text, pos, '.')) {
    ++pos;
    const size_t start = pos;
    // Digits after the third are skipped but still have to be digits: ".1239" gives 123. A short
    // fraction is scaled up afterwards, so ".5" becomes 500.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (size_t i = pos - start; i < 3; ++i) millis *= 10;
  }

  int64_t offset_minutes = 0;
  if (is_at(text, pos, 'Z') || is_at(text, pos, 'z')) {
    ++pos;
  } else if (is_at(text, pos, '+') || is_at(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    const auto off_hour = digits(text, pos + 1, 2);
    const auto off_minute = digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || !is_at(text, pos + 3, ':') || *off_hour > 23 ||
        *off_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = *off_hour * 60 + *off_minute;
    if (negative) offset_minutes = -offset_minutes;
    // Passes the sign and the five characters of HH:MM.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const int64_t local_seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  // Local time is ahead of UTC by the offset, so the offset is subtracted:
  // 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600 seconds. Adding `millis` last is right before
  // the epoch too: -1 second and 999 ms make -1.
  return (local_seconds - offset_minutes * 60) * 1000 + millis;
}

}  // namespace harbrine
