// Whatever the parser accepts must survive the canonical writer: its output
// parses back to an equal tree and renders to the very same bytes, which is
// what digests and snapshot comparisons rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrine::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(text, 128);
  if (!parsed.ok()) {
    if (parsed.error().line == 0 || parsed.error().column == 0) __builtin_trap();
    return 0;
  }
  const Value& v = parsed.value();

  std::string canonical = write_canonical(v);
  auto again = parse(canonical, 128);
  if (!again.ok()) __builtin_trap();
  if (write_canonical(again.value()) != canonical) __builtin_trap();

  // Declaration order keeps duplicates, so the compact form reads back equal.
  auto compact = parse(write_compact(v), 128);
  if (!compact.ok() || !(compact.value() == v)) __builtin_trap();

  auto pretty = parse(write_pretty_sorted(v), 128);
  if (!pretty.ok() || write_canonical(pretty.value()) != canonical) __builtin_trap();
  return 0;
}
