#include "core/random.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "core/fatal.h"
#include "core/os_error.h"

namespace harbrine {

namespace {
constexpr size_t kMaxEntropyChunk = 256;  // getentropy refuses more per call
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The largest multiple of 62 that fits in a byte; bytes at or above it are
// dropped so every character is equally likely.
constexpr unsigned kRejectFrom = 256 / kAlphabet.size() * kAlphabet.size();
}  // namespace

void random_bytes(std::span<uint8_t> out, std::string_view what) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), kMaxEntropyChunk);
    if (::getentropy(out.data(), n) != 0) {
      fatal(std::string(what) + last_os_error());
    }
    out = out.subspan(n);
  }
}

std::string random_alphanumeric(size_t n) {
  std::string text;
  text.reserve(n);
  std::array<uint8_t, 64> pool;
  while (text.size() < n) {
    random_bytes(pool);
    for (uint8_t b : pool) {
      if (b >= kRejectFrom) continue;
      text.push_back(kAlphabet[b % kAlphabet.size()]);
      if (text.size() == n) break;
    }
  }
  return text;
}

}  // namespace harbrine
