// UUIDs: version 4 generation and the four accepted text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrine {

using UuidBytes = std::array<uint8_t, 16>;

// 16 random bytes with version nibble 4 and variant bits 10. Failure of the
// random source is fatal with "could not retrieve random bytes for uuid: ".
UuidBytes new_uuid_v4_bytes();

// Lower-case hyphenated text 8-4-4-4-12.
std::string format_uuid(const UuidBytes& bytes);
std::string new_uuid_v4();

// Accepts, hex digits in either case: 32 digits; 8-4-4-4-12; the hyphenated
// form in braces; the hyphenated form after "urn:uuid:". Callers keep the
// text as written; this only says whether (and to what) it parses.
std::optional<UuidBytes> parse_uuid(std::string_view text);
inline bool parses_as_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

}  // namespace harbrine
