// Clocks and RFC 3339 text. Code that makes time-based decisions takes a
// Clock so tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrine {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, milliseconds since the Unix epoch.
  virtual int64_t wall_ms() const = 0;
  // Monotonic clock, for durations and deadlines.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The real clocks; never destroyed, so usable until the process ends.
const Clock& system_clock();

// A clock that only moves when told to (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 0) : wall_(wall_ms) {}
  int64_t wall_ms() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  void set_wall_ms(int64_t ms) { wall_ = ms; }
  void advance(std::chrono::milliseconds d) {
    wall_ += d.count();
    mono_ += d;
  }

 private:
  int64_t wall_;
  std::chrono::steady_clock::time_point mono_{};
};

// UTC text with a "Z" suffix: "2026-12-19T01:44:15Z" (fraction_digits 0) or
// "2026-12-19T01:44:15.123Z" (3). fraction_digits is 0, 3, 6 or 9; the value
// is milliseconds, so digits past the third are zero.
std::string format_rfc3339(int64_t unix_ms, int fraction_digits = 3);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (T and Z in either
// case) into milliseconds since the epoch, truncating the fraction.
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace harbrine
