// UUIDs name every record the store and the journal keep; a parser that is
// too loose lets a malformed id through, one that is too strict refuses a
// form a client legitimately sends.
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace harbrine {
namespace {

const UuidBytes kSample = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                           0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(Uuid, FormatsLowerCaseHyphenated) {
  EXPECT_EQ(format_uuid(kSample), "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(format_uuid(UuidBytes{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, NewV4HasVersionAndVariantAndRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const UuidBytes bytes = new_uuid_v4_bytes();
    EXPECT_EQ(bytes[6] >> 4, 4);
    EXPECT_EQ(bytes[8] >> 6, 0b10);
    const std::string text = format_uuid(bytes);
    EXPECT_EQ(parse_uuid(text), bytes);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);

  const std::string text = new_uuid_v4();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
}

TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  for (const char* text : {
           "123e4567e89b42d3a456426614174000",
           "123E4567E89B42D3A456426614174000",
           "123e4567-e89b-42d3-a456-426614174000",
           "123E4567-e89b-42D3-A456-426614174000",
           "{123e4567-e89b-42d3-a456-426614174000}",
           "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
           "urn:uuid:123E4567-E89B-42D3-A456-426614174000",
       }) {
    EXPECT_EQ(parse_uuid(text), kSample) << text;
    EXPECT_TRUE(parses_as_uuid(text)) << text;
  }
}

TEST(Uuid, RejectsEverythingElse) {
  for (const char* text : {
           "",
           "123e4567e89b42d3a45642661417400",                  // 31 digits
           "123e4567e89b42d3a4564266141740000",                // 33 digits
           "123e4567e89b42d3a45642661417400g",                 // not hex
           "123e4567-e89b-42d3-a456-42661417400",              // 35
           "123e4567-e89b-42d3-a456-4266141740000",            // 37
           "123e4567e-89b-42d3-a456-426614174000",             // hyphen misplaced
           "123e4567-e89b-42d3-a456+426614174000",             // not a hyphen
           "123e4567-e89b-42d3-a4564-26614174000",             // hyphens shifted
           "123e4567ae89bb42d3ca456d426614174000",             // hex where hyphens go
           " 123e4567-e89b-42d3-a456-42661417400",             // space
           "{123e4567-e89b-42d3-a456-426614174000",            // open brace only
           "(123e4567-e89b-42d3-a456-426614174000)",           // wrong brackets
           "{123e4567e89b42d3a456426614174000}",               // braces need hyphens
           "URN:UUID:123e4567-e89b-42d3-a456-426614174000",    // prefix is lower-case only
           "urn:uuid:123e4567e89b42d3a456426614174000",        // urn needs hyphens
           "urn:uuid:{123e4567-e89b-42d3-a456-426614174000}",  // not combined
           "xrn:uuid:123e4567-e89b-42d3-a456-426614174000",
       }) {
    EXPECT_FALSE(parse_uuid(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace harbrine
