// Base64 in the standard alphabet of RFC 4648, with "=" padding and no line
// breaks (data URLs, signature files).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harbrine {

std::string base64_encode(std::string_view bytes);
// Strict: whole groups of four, "=" only as the last one or two characters,
// no white space and unused bits zero, so each byte string has exactly one
// text; anything else is none.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace harbrine
