// Code points of UTF-8 text, for limits that count characters, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harbrine {

// The number of code points: every byte that does not continue a sequence.
size_t count_code_points(std::string_view text);

// The text cut to its first `limit` code points, never inside a sequence.
std::string cut_code_points(std::string_view text, size_t limit);

}  // namespace harbrine

namespace harbrine {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each maximal invalid subsequence replaced by U+FFFD, the
// valid sequences around it kept as they are.
std::string lossy_utf8(std::string_view text);

// The longest prefix of `text` (valid UTF-8) of at most `max_bytes` bytes
// that does not end inside a sequence.
std::string_view cut_utf8_bytes(std::string_view text, size_t max_bytes);

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_white_space(uint32_t cp);

// Whether any code point of `text` (valid UTF-8) has White_Space.
bool contains_unicode_white_space(std::string_view text);

// `text` (valid UTF-8) without the White_Space code points at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace harbrine
