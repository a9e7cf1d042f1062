/*
 * Makes version 4 UUIDs from random bytes, prints them and parses their text forms. parse_uuid()
 * picks the form by length alone and strips any wrapping; the hyphenated forms are then reduced to
 * plain digits, so parse_plain() does the decoding for all of them.
 */
#include "core/uuid.h"

#include <algorithm>
#include <vector>

#include "core/hex.h"
#include "core/random.h"

namespace harbrine {

namespace {

// Offsets of the hyphens in the 36-character form.
constexpr size_t kHyphens[] = {8, 13, 18, 23};

std::optional<UuidBytes> parse_plain(std::string_view digits) {  // exactly 32 hex digits
  const std::optional<std::vector<uint8_t>> decoded = from_hex(digits);
  if (!decoded) return std::nullopt;
  UuidBytes bytes{};
  // The copy has no bound of its own; it fits because 32 digits decode to 16 bytes.
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

std::optional<UuidBytes> parse_hyphenated(std::string_view text) {  // exactly 36 characters
  std::string digits;
  digits.reserve(32);
  size_t next_hyphen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound is tested first, as next_hyphen is 4 after the last hyphen.
    if (next_hyphen < std::size(kHyphens) && i == kHyphens[next_hyphen]) {
      if (text[i] != '-') return std::nullopt;
      ++next_hyphen;
      continue;
    }
    digits.push_back(text[i]);
  }
  return parse_plain(digits);
}

}  // namespace

UuidBytes new_uuid_v4_bytes() {
  UuidBytes bytes;
  random_bytes(bytes, "could not retrieve random bytes for uuid: ");
  // The low bits stay random: 0xab becomes 0x4b here, and 0xff becomes 0xbf in the next line.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string format_uuid(const UuidBytes& bytes) {
  const std::string digits = to_hex(bytes);
  std::string text;
  text.reserve(36);
  size_t from = 0;
  // Groups start at digits 0, 8, 12, 16 and 20, with a hyphen before all but the first.
  for (size_t len : {8, 4, 4, 4, 12}) {
    if (from != 0) text.push_back('-');
    text.append(digits, from, len);
    from += len;
  }
  return text;
}

std::string new_uuid_v4() { return format_uuid(new_uuid_v4_bytes()); }

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The hyphenated form has 36 characters; braces make it 38 and the nine-character prefix 45.
  switch (text.size()) {
    case 32:
      return parse_plain(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return parse_hyphenated(text.substr(kUrn.size()));
    default:
      return std::nullopt;
  }
}

}  // namespace harbrine
