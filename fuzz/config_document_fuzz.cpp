// config.json is a file people edit by hand: whatever it holds, reading it
// must end in a document or "corrupt", and a document must survive a write
// and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_owner.h"
#include "config/native_record.h"
#include "core/json.h"

using namespace harbrine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text, 127);
  if (!parsed) return 0;
  auto loaded = load_config_document(std::move(parsed).value());
  if (!loaded) return 0;
  auto bytes = render_config_document(loaded->first, loaded->second);
  if (!bytes) std::abort();  // the reader admitted something the writer refuses
  auto reparsed = json::parse(*bytes, 127);
  if (!reparsed) std::abort();
  auto again = load_config_document(std::move(reparsed).value());
  if (!again || !(again->first == loaded->first) || !(again->second == loaded->second)) std::abort();
  if (render_config_document(again->first, again->second).value() != *bytes) std::abort();
  (void)serialize_app_config(loaded->first);
  return 0;
}
