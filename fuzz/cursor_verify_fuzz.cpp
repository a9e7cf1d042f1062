// Cursor verification takes text straight from a client. Whatever arrives,
// it answers an offset or "stale-cursor" without reading a payload it did not
// sign; a payload it signed itself, altered in any way, is refused; and a
// cursor it issued reads back as the offset it names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/paging.h"

namespace {

using namespace harbrine;

constexpr size_t kItems = 1000;
constexpr int64_t kNow = 1797674400;

const std::array<uint8_t, 32>& key() {
  static const std::array<uint8_t, 32> k = [] {
    std::array<uint8_t, 32> out{};
    out.fill(0x5a);
    return out;
  }();
  return k;
}

const std::string& binding() {
  static const std::string b(64, 'b');
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mcp::CursorKey k(key());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto verified = mcp::verify_cursor(k, text, binding(), kNow, kItems);
  if (verified.ok()) {
    if (verified.value() > kItems) __builtin_trap();
  } else if (verified.error() != "stale-cursor") {
    __builtin_trap();
  }

  // An issued cursor reads back; one changed byte of it never does unless
  // the change only switches the case of a hexadecimal letter.
  uint64_t offset = 0;
  for (size_t i = 0; i < size && i < 2; ++i) offset = offset * 256 + data[i];
  offset %= kItems + 1;
  const std::string cursor = mcp::issue_cursor(k, binding(), offset, kNow);
  auto back = mcp::verify_cursor(k, cursor, binding(), kNow, kItems);
  if (!back.ok() || back.value() != offset) __builtin_trap();
  if (size >= 4) {
    std::string changed = cursor;
    const size_t at = (static_cast<size_t>(data[2]) * 256 + data[3]) % changed.size();
    const char was = changed[at];
    changed[at] = static_cast<char>(data[size - 1]);
    const bool case_only = (was | 0x20) == (changed[at] | 0x20) && was >= 'a' && was <= 'f';
    if (changed[at] != was && !case_only &&
        mcp::verify_cursor(k, changed, binding(), kNow, kItems).ok()) {
      __builtin_trap();
    }
  }
  return 0;
}
