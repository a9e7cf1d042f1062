/*
 * Packs bytes into base64 text three at a time through a 24-bit number, and unpacks text four
 * characters at a time the same way. Decoding returns none at the first fault it meets; empty text
 * is valid and gives an empty string.
 */
#include "core/base64.h"

#include <cstdint>

namespace harbrine {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The unsigned char casts keep a byte of 0x80 or more from being sign-extended over the other
    // bits.
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: a lone "A" (0x41) gives indexes 16 and 16, so "QQ==".
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Looking at the last character but one stays in range, as a non-empty text has at least four
  // here.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Only the counted padding is skipped; a "=" anywhere else reaches sextet, gives -1 and is
      // refused.
      const bool pad = last && j >= 4 - padding;
      const int v = pad ? 0 : sextet(text[i + j]);
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    // "QR==" keeps one byte, but n is 0x411000 and its low 16 bits are not zero, so it is refused;
    // "QQ==" passes.
    const size_t keep = last ? 3 - padding : 3;
    // Bits the padding leaves over must be zero, or two texts would decode
    // to the same bytes.
    if (keep < 3 && (n & ((1u << (8 * (3 - keep))) - 1)) != 0) return std::nullopt;
    for (size_t k = 0; k < keep; ++k) out += static_cast<char>(n >> (16 - 8 * k) & 0xff);
  }
  return out;
}

}  // namespace harbrine
