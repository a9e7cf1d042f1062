/*
 * Converts bytes to lower-case hex text and back; from_hex and is_hex_digit share one digit
 * decoder, so they accept the same characters.
 */
#include "core/hex.h"

namespace harbrine {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a non-hex character, which callers detect by its sign.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "2f", hi is 2 and lo is 15, giving 2 * 16 + 15 = 47.
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

bool is_hex_digit(char c) { return nibble(c) >= 0; }

}  // namespace harbrine
