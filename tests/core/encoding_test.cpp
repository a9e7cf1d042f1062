// Hex, base64 and the random source: digests and tokens are compared as hex
// text, logos travel as base64 data URLs, and temporary names and tokens must
// be drawn from the whole alphabet evenly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "core/random.h"

namespace harbrine {
namespace {

// RFC 4648's test vectors: each padding case, and bytes above 0x7f.
TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"},
                                                                 {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out) << in;
    EXPECT_EQ(base64_decode(out), std::string(in)) << out;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 85) {
    EXPECT_EQ(base64_decode(base64_encode(all.substr(n))), all.substr(n)) << n;
  }
}

// Signatures arrive as base64: one text per byte string, nothing trimmed.
TEST(Base64, DecodingRefusesAnythingButTheOneText) {
  for (const char* text : {"Zg", "Zg=", "Zm8", "Zm9v\n", " Zm9v", "Zm9v ", "Zm 9v", "Z===", "====",
                           "Zg==Zm9v", "Zm=v", "Zm9-", "Zm9_", "Zh==", "Zm9=", "Zm8=="}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)).has_value());
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(from_hex("000fA0Ff5c"), (std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff, 0x5c}));
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(from_hex(to_hex(all)), all);
}

TEST(Hex, RefusesOddLengthAndNonHex) {
  for (const char* text : {"0", "abc", "0g", "g0", " 0", "0-", "0x00", "+1"}) {
    EXPECT_FALSE(from_hex(text).has_value()) << text;
  }
  EXPECT_FALSE(from_hex(std::string_view("0\0", 2)).has_value());
}

TEST(Hex, IsHexDigit) {
  std::string accepted;
  for (int c = 0; c < 256; ++c) {
    if (is_hex_digit(static_cast<char>(c))) accepted.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(accepted, "0123456789ABCDEFabcdef");
}

TEST(Random, FillsBuffersLongerThanOneEntropyCall) {
  // getentropy takes at most 256 bytes per call; the tail must be filled too.
  std::vector<uint8_t> buf(1000, 0);
  random_bytes(buf);
  EXPECT_FALSE(std::all_of(buf.end() - 64, buf.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(std::all_of(buf.begin() + 256, buf.begin() + 320, [](uint8_t b) { return b == 0; }));
}

TEST(Random, AlphanumericIsUniformOverSixtyTwoCharacters) {
  EXPECT_EQ(random_alphanumeric(0), "");
  EXPECT_EQ(random_alphanumeric(6).size(), 6u);

  // A plain `byte % 62` would make the first eight characters 25% more
  // likely; at 10000 expected draws each that is about ten standard
  // deviations, and an even draw stays within a few percent.
  const std::string text = random_alphanumeric(62 * 10000);
  ASSERT_EQ(text.size(), 62u * 10000);
  std::map<char, int> counts;
  for (char c : text) ++counts[c];
  std::string alphabet;
  for (const auto& [c, n] : counts) alphabet.push_back(c);
  EXPECT_EQ(alphabet, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 9400) << c;
    EXPECT_LT(n, 10600) << c;
  }
}

}  // namespace
}  // namespace harbrine
