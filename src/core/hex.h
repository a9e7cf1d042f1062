#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbrine {

// Lower-case hexadecimal, most significant nibble first.
std::string to_hex(std::span<const uint8_t> bytes);
// Either case; nullopt on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
bool is_hex_digit(char c);

}  // namespace harbrine
