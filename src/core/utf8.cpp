/*
 * Counts, cuts, checks, repairs and trims UTF-8 text. Counting and cutting look just at whether a
 * byte continues a sequence, while is_valid_utf8() and lossy_utf8() examine the sequences
 * themselves. The white-space functions go through decode_at(), which does not check what it
 * decodes, so their text has to be valid beforehand; lossy_utf8() can make it so.
 */
#include "core/utf8.h"

#include <utility>

namespace harbrine {
namespace {

bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    if (starts_code_point(c)) ++n;
  }
  return n;
}

std::string cut_code_points(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (starts_code_point(text[i])) {
      // The cut waits for the start of the next code point, so the last one kept retains all its
      // bytes. For C3 A9 61 and a limit of 1 it falls at offset 2.
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace harbrine

namespace harbrine {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The smallest value that needs this length; anything lower is an overlong form. C0 80 decodes
    // to 0, below 0x80, and is refused.
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, and keeps the reads below within it.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  // Just a first reservation: one bad byte can become three, so the result may outgrow it.
  out.reserve(n + 8);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte excludes overlong forms after E0 and F0, surrogates after ED, and
      // values past U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the bytes used up, at least one, so the loop moves on. In E2 82 41 it stops at 2: one
    // U+FFFD replaces E2 82, and 41 is read afresh.
    size_t k = 1;
    if (len > 0) {
      for (; k < len && i + k < n; ++k) {
        const unsigned char cc = p[i + k];
        const bool ok = k == 1 ? cc >= lo && cc <= hi : (cc & 0xC0) == 0x80;
        if (!ok) break;
      }
    }
    if (len > 0 && k == len) {
      out.append(text.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

std::string_view cut_utf8_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped. While it continues a sequence, the cut moves back to that
  // sequence's start: E2 82 AC with a limit of 2 gives an empty result.
  size_t end = max_bytes;
  while (end > 0 && !starts_code_point(text[end])) --end;
  return text.substr(0, end);
}

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// The code point whose sequence starts at `i` and its length in bytes.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  size_t k = 1;
  // Stopping at the end of the text can return a shorter length, but at least 1, so callers
  // advance.
  for (; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, k};
}

}  // namespace

bool contains_unicode_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  // Steps back to the start of the last code point and decodes it forwards: for 61 C2 A0, A0 leads
  // back to C2, which gives U+00A0, and `end` becomes 1. Text that is all white space has begin ==
  // end here and comes out empty.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && !starts_code_point(text[start])) --start;
    if (!is_unicode_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace harbrine
