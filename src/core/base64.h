// Base64 in the standard alphabet of RFC 4648, with "=" padding and no line
// breaks (data URLs).
#pragma once

#include <string>
#include <string_view>

namespace harbrine {

std::string base64_encode(std::string_view bytes);

}  // namespace harbrine
