// Timestamps are written into the store and the journal and read back from
// clients; a sign error before 1970 or an offset applied the wrong way round
// would move a record by hours without anything failing.
#include "core/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace harbrine {
namespace {

TEST(FormatRfc3339, FloorsNegativeMilliseconds) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Plain integer division rounds toward zero and would put -1 in second 0 with a remainder of -1.
  // Rounded down, -1 is second -1 plus 999 ms, and -1001 is second -2 plus 999 ms, hence
  // 23:59:58.999.
  for (const Case& c : {
           Case{0, "1970-01-01T00:00:00.000Z"},
           Case{1, "1970-01-01T00:00:00.001Z"},
           Case{-1, "1969-12-31T23:59:59.999Z"},
           Case{-999, "1969-12-31T23:59:59.001Z"},
           Case{-1000, "1969-12-31T23:59:59.000Z"},
           Case{-1001, "1969-12-31T23:59:58.999Z"},
           Case{951825600000, "2000-02-29T12:00:00.000Z"},
           Case{1797644655123, "2026-12-19T01:44:15.123Z"},
           Case{-2208988800000, "1900-01-01T00:00:00.000Z"},
           Case{253402300799999, "9999-12-31T23:59:59.999Z"},
       }) {
    EXPECT_EQ(format_rfc3339(c.ms), c.text) << c.ms;
  }
}

TEST(FormatRfc3339, FractionDigits) {
  EXPECT_EQ(format_rfc3339(1797644655123, 0), "2026-12-19T01:44:15Z");
  EXPECT_EQ(format_rfc3339(1797644655123, 3), "2026-12-19T01:44:15.123Z");
  // The input has no more than milliseconds, so the extra digits are zeros: 123 becomes 123000
  // here and 123000000 with nine digits.
  EXPECT_EQ(format_rfc3339(1797644655123, 6), "2026-12-19T01:44:15.123000Z");
  EXPECT_EQ(format_rfc3339(1797644655123, 9), "2026-12-19T01:44:15.123000000Z");
  // Leaving out the fraction still rounds down: -1 lies in the last second of 1969, not at
  // 00:00:00 of 1970.
  EXPECT_EQ(format_rfc3339(-1, 0), "1969-12-31T23:59:59Z");
}

TEST(ParseRfc3339, AcceptedForms) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // The offset is subtracted to get UTC: 03:14:15+01:30 is 01:44:15Z, and 20:44:15-05:00 on the
  // 18th is 01:44:15Z on the 19th. A fraction counts by place, so ".5" is 500 ms. Second 60 gives
  // the same value as 2017-01-01T00:00:00Z.
  for (const Case& c : {
           Case{"2026-12-19T01:44:15Z", 1797644655000}, Case{"2026-12-19t01:44:15z", 1797644655000},
           Case{"2026-12-19T01:44:15.123Z", 1797644655123},
           Case{"2026-12-19T01:44:15.5Z", 1797644655500},
           Case{"2026-12-19T01:44:15.12Z", 1797644655120},
           Case{"2026-12-19T01:44:15.123999999Z", 1797644655123},  // truncated, not rounded
           Case{"2026-12-19T01:44:15+00:00", 1797644655000},
           Case{"2026-12-19T01:44:15-00:00", 1797644655000},
           Case{"2026-12-19T03:14:15.123+01:30", 1797644655123},
           Case{"2026-12-18T20:44:15-05:00", 1797644655000}, Case{"1969-12-31T23:59:59.999Z", -1},
           Case{"1970-01-01T00:00:00Z", 0}, Case{"2000-02-29T12:00:00Z", 951825600000},
           Case{"1900-01-01T00:00:00Z", -2208988800000},
           Case{"2016-12-31T23:59:60Z", 1483228800000},  // leap second
       }) {
    EXPECT_EQ(parse_rfc3339(c.text), c.ms) << c.text;
  }
}

TEST(ParseRfc3339, Refused) {
  // Values out of range are refused, not carried over: February 29 of 2026 does not become March
  // 1, and 24:00:00 does not become the next midnight. Second 61 fails although 60 is accepted
  // above.
  for (const char* text : {
           "",
           "2026-12-19T01:44:15",        // no zone
           "2026-12-19 01:44:15Z",       // space for T
           "2026-12-19T01:44:15.Z",      // empty fraction
           "2026-12-19T01:44:15+0100",   // offset without colon
           "2026-12-19T01:44:15+01",     // short offset
           "2026-12-19T01:44:15+24:00",  // offset hour
           "2026-12-19T01:44:15+01:60",  // offset minute
           "2026-12-19T01:44:15Zx",      // trailing text
           "2026-12-19T01:44:15Z ",      // trailing space
           "2026-13-19T01:44:15Z",       // month
           "2026-00-19T01:44:15Z",
           "2026-12-00T01:44:15Z",  // day
           "2026-02-29T01:44:15Z",  // not a leap year
           "2026-04-31T01:44:15Z",
           "2026-12-19T24:00:00Z",  // hour
           "2026-12-19T01:60:15Z",  // minute
           "2026-12-19T01:44:61Z",  // second
           "26-12-19T01:44:15Z",    // short year
           "2026-1-19T01:44:15Z",   // short month
           "2026-12-19T1:44:15Z",
           "2026/12/19T01:44:15Z",
           "+2026-12-19T01:44:15Z",
       }) {
    // Only an empty result can mean refusal, since 0 and -1 are both valid times.
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Rfc3339, RoundTrips) {
  // -86400001 is one millisecond before the start of 1969-12-31, and so falls on the 30th. The
  // last two values are the end of year 9999 and the start of year 0001, which needs its leading
  // zeros to be read back.
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{-86400001}, int64_t{1797644655123},
                     int64_t{253402300799999}, int64_t{-62135596800000}}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(ms)), ms) << ms;
    EXPECT_EQ(parse_rfc3339(format_rfc3339(ms, 9)), ms) << ms;
  }
}

TEST(Clock, SystemClockIsMillisecondsSinceTheEpoch) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const int64_t wall = system_clock().wall_ms();
  // time() drops the part of a second, so the upper bound gets a full one added: a wall time of
  // 5999 has to lie between 5000 and 6000.
  const int64_t after = static_cast<int64_t>(std::time(nullptr)) * 1000 + 1000;
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  const auto a = system_clock().monotonic();
  // Equal readings are allowed, as two calls can fall within the same clock tick.
  EXPECT_LE(a, system_clock().monotonic());
}

TEST(Clock, ManualClockMovesBothClocksTogether) {
  ManualClock clock(5000);
  // Only differences from this reading are compared, so the test does not depend on where the
  // monotonic clock starts.
  const auto start = clock.monotonic();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.wall_ms(), 6500);
  EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(1500));
  clock.set_wall_ms(-10);  // the wall clock may jump; the monotonic one does not
  EXPECT_EQ(clock.wall_ms(), -10);
  EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace harbrine
