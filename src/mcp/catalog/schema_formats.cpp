/*
 * Checks UUID and date-time text by looking at characters in fixed places. The date-time check
 * reads its numbers with a bounds-checked helper, then tests separators, calendar and ranges, and
 * then walks a position over the optional fraction and the offset, which must finish exactly at
 * the end of the text. A seconds value of 60 passes only if the local time, shifted to UTC, falls
 * in the last minute of a listed leap second day.
 */
#include "mcp/catalog/schema_formats.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

namespace harbrine {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty when fewer than two characters remain or either is not an ASCII digit, so callers may pass
// positions past the end.
std::optional<int> two_digits(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return std::nullopt;
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

bool is_at(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

// The days at whose end UTC inserted a leap second (23:59:60), as
// YYYYMMDD. None has been announced after 2016, and none is planned.
constexpr std::array<int, 27> kLeapSecondDays = {
    19720630, 19721231, 19731231, 19741231, 19751231, 19761231, 19771231, 19781231, 19791231,
    19810630, 19820630, 19830630, 19850630, 19871231, 19891231, 19901231, 19920630, 19930630,
    19940630, 19951231, 19970630, 19981231, 20051231, 20081231, 20120630, 20150630, 20161231};

// Subtracting the offset turns local time into UTC. 2017-01-01T00:59:60+01:00 gives 59 - 60 = -1,
// which wraps to minute 1439 of 2016-12-31, a listed day. The caller limits offsets to 23:59, so
// one day of carry is enough.
bool is_leap_second(const std::chrono::year_month_day& local_date, int hour, int minute,
                    int offset_minutes) {
  using namespace std::chrono;
  int utc_minute_of_day = hour * 60 + minute - offset_minutes;
  sys_days day{local_date};
  if (utc_minute_of_day < 0) {
    utc_minute_of_day += 1440;
    day -= days{1};
  } else if (utc_minute_of_day >= 1440) {
    utc_minute_of_day -= 1440;
    day += days{1};
  }
  if (utc_minute_of_day != 23 * 60 + 59) return false;
  const year_month_day utc{day};
  const int key = static_cast<int>(utc.year()) * 10000 +
                  static_cast<int>(unsigned{utc.month()}) * 100 +
                  static_cast<int>(unsigned{utc.day()});
  // Binary search needs the table in ascending order, so a new day must be inserted in its sorted
  // place.
  return std::binary_search(kLeapSecondDays.begin(), kLeapSecondDays.end(), key);
}

}  // namespace

bool is_uuid_format(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_date_time_format(std::string_view text) {
  const auto y_hi = two_digits(text, 0);
  const auto y_lo = two_digits(text, 2);
  const auto month = two_digits(text, 5);
  const auto day = two_digits(text, 8);
  const auto hour = two_digits(text, 11);
  const auto minute = two_digits(text, 14);
  const auto second = two_digits(text, 17);
  if (!y_hi || !y_lo || !month || !day || !hour || !minute || !second) return false;
  if (!is_at(text, 4, '-') || !is_at(text, 7, '-') ||
      !(is_at(text, 10, 'T') || is_at(text, 10, 't')) || !is_at(text, 13, ':') ||
      !is_at(text, 16, ':')) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year{*y_hi * 100 + *y_lo},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Refuses dates such as February 30, and must run before is_leap_second converts the date to a
  // day count.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return false;

  // The seconds were read from indexes 17 and 18, so the text has at least 19 characters here.
  size_t pos = 19;
  if (is_at(text, pos, '.')) {
    const size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A point with no digit after it is refused.
    if (pos == start) return false;
  }

  int offset_minutes = 0;
  if (is_at(text, pos, 'Z') || is_at(text, pos, 'z')) {
    ++pos;
  } else if (is_at(text, pos, '+') || is_at(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    const auto off_hour = two_digits(text, pos + 1);
    const auto off_minute = two_digits(text, pos + 4);
    if (!off_hour || !off_minute || !is_at(text, pos + 3, ':') || *off_hour > 23 ||
        *off_minute > 59) {
      return false;
    }
    offset_minutes = (*off_hour * 60 + *off_minute) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  // Anything left after the offset, even a line feed, fails the check.
  if (pos != text.size()) return false;
  return *second < 60 || is_leap_second(date, *hour, *minute, offset_minutes);
}

}  // namespace harbrine
