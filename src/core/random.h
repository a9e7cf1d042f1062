// Random bytes from the system source (getentropy). Failing to get them is
// fatal: nothing the program makes with them (store epochs, tokens, file
// names) has a safe fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace harbrine {

// Fills `out`; on failure calls fatal(`what` + the os-error text).
void random_bytes(std::span<uint8_t> out, std::string_view what = "could not retrieve random bytes: ");

// `n` characters drawn uniformly from A-Z, a-z, 0-9 (temporary file names).
std::string random_alphanumeric(size_t n);

}  // namespace harbrine
