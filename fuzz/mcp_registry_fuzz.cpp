// What the application reads of "registry.json" and of the commands' grants
// argument. A registry that parses writes back to bytes that parse to the
// same registry, and the invariant check answers the same for both; grants
// that read back from their state-object form are the same grants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/registry.h"

namespace {

using namespace harbrine;

void registry(std::string_view bytes) {
  auto r = mcp::parse_registry(bytes);
  if (!r.ok()) return;
  const std::string written = mcp::serialize_registry(r.value());
  auto again = mcp::parse_registry(written);
  if (!again.ok() || !(again.value() == r.value())) __builtin_trap();
  if (mcp::check_registry(r.value()).ok() != mcp::check_registry(again.value()).ok()) {
    __builtin_trap();
  }
}

void grants(std::string_view bytes) {
  auto v = json::parse(bytes, 64);
  if (!v.ok()) return;
  auto g = mcp::grants_from_value(v.value());
  if (!g.ok()) return;
  auto again = mcp::grants_from_value(mcp::grants_to_value(g.value()));
  if (!again.ok() || !(again.value() == g.value())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  registry(bytes);
  grants(bytes);
  return 0;
}
