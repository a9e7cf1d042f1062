// Code points of UTF-8 text, for limits that count characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harbrine {

// The number of code points: every byte that does not continue a sequence.
size_t count_code_points(std::string_view text);

// The text cut to its first `limit` code points, never inside a sequence.
std::string cut_code_points(std::string_view text, size_t limit);

}  // namespace harbrine
