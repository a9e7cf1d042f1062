// The contract asserts "uuid" and "date-time". These are the cases where a
// lax reading (a prefix, a space, any leap second) would let through text
// that the tool handlers then cannot use.
#include "mcp/catalog/schema_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbrine {
namespace {

struct Case {
  std::string text;
  bool valid;
};

TEST(UuidFormat, IsExactlyTheHyphenatedHexText) {
  const std::vector<Case> cases = {
      {"6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b", true},
      {"6F1C2B8E-3D4A-4E5F-9A6B-7C8D9E0F1A2B", true},
      {"00000000-0000-0000-0000-000000000000", true},  // the nil UUID; no version is required
      {"6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2", false},
      {"6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b0", false},
      {"6f1c2b8e3-d4a-4e5f-9a6b-7c8d9e0f1a2b", false},
      {"6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2g", false},
      {"6f1c2b8e3d4a4e5f9a6b7c8d9e0f1a2b", false},
      {"{6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b}", false},
      {"urn:uuid:6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_format(c.text), c.valid) << c.text;
}

TEST(DateTimeFormat, FollowsRfc3339) {
  const std::vector<Case> cases = {
      {"2026-12-19T01:44:15Z", true},
      {"2026-12-19t01:44:15z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2026-12-19T01:44:15.5+05:30", true},
      {"2026-12-19T01:44:15.123456789-00:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},  // a century is not a leap year...
      {"2000-02-29T00:00:00Z", true},   // ...unless it divides by 400
      {"2026-04-31T00:00:00Z", false},
      {"2026-00-10T00:00:00Z", false},
      {"2026-12-00T00:00:00Z", false},
      {"2026-12-19T24:00:00Z", false},
      {"2026-12-19T23:60:00Z", false},
      {"2026-12-19T01:44:15", false},
      {"2026-12-19T01:44:15.Z", false},
      {"2026-12-19T01:44:15ZZ", false},
      {"2026-12-19T01:44Z", false},
      {"2026-12-19 01:44:15Z", false},
      {"2026-12-19T01:44:15+0100", false},
      {"2026-12-19T01:44:15+01", false},
      {"2026-12-19T01:44:15+24:00", false},
      {"2026-12-19T01:44:15+01:60", false},
      {"26-12-19T01:44:15Z", false},
      {"2026-12-19T01:44:15\xd9\xa5Z", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_date_time_format(c.text), c.valid) << c.text;
}

TEST(DateTimeFormat, SecondSixtyOnlyAtARealLeapSecond) {
  const std::vector<Case> cases = {
      {"1972-06-30T23:59:60Z", true},  // the first
      {"2016-12-31T23:59:60Z", true},  // the latest
      {"2016-12-31T23:59:60.999Z", true},
      {"2017-01-01T05:29:60+05:30", true},   // the same instant east of UTC, the next day
      {"2015-06-30T20:59:60-03:00", true},   // west of UTC
      {"2016-12-31T23:59:60+01:00", false},  // 22:59:60 UTC
      {"2016-12-31T23:58:60Z", false},
      {"2016-06-30T23:59:60Z", false},  // 2016 had its leap second in December only
      {"2026-12-31T23:59:60Z", false},
      {"2016-12-31T23:59:61Z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_date_time_format(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace harbrine
