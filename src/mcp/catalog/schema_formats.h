// The two string formats that the tool contract asserts. Both are stricter
// than many validators: a UUID is exactly the 8-4-4-4-12 hexadecimal text
// (no "urn:uuid:" prefix, no braces), and a date-time is RFC 3339's
// date-time production with "T" between date and time (a space is only the
// RFC's informal allowance for readers), "HH:MM" offsets, and a seconds
// value of 60 only at a leap second that actually happened.
#pragma once

#include <string_view>

namespace harbrine {

// RFC 4122 UUID text: 36 characters, hyphens after the 8th, 12th, 16th and
// 20th hexadecimal digit; digits in either case, any version or variant.
bool is_uuid_format(std::string_view text);

// RFC 3339 date-time: YYYY-MM-DD "T" HH:MM:SS [.digits] ("Z" | "+HH:MM" |
// "-HH:MM"), "T" and "Z" in either case, calendar-valid day of month, hours
// 00-23, minutes 00-59, seconds 00-59, or 60 when the instant is 23:59:60 UTC
// at the end of a day that carried a positive leap second.
bool is_date_time_format(std::string_view text);

}  // namespace harbrine
