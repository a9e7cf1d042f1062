// Every message a page or one of its frames posts to the bridge reaches this
// reader. Whatever it is, the reader must not crash; it may accept only a
// message that carries the key; and whatever goes back to the page (an error
// text, an event payload) must stay one string literal that parses back to
// the very envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "shell/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrine;
  static const std::string key = "00112233445566778899aabbccddeeff";
  static const std::vector<std::string> origins{std::string(kAppOrigin)};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = read_page_message(text, key, "harbrine://localhost/index.html", origins);
  if (message.ok() && text.find(key) == std::string_view::npos) __builtin_trap();

  std::string error_text;
  if (!message.ok()) json::append_string(error_text, message.error().message);
  std::string envelope = message.ok() ? event_envelope(message.value().name, "null")
                                      : reply_envelope(1, false, error_text);
  std::string script = delivery_script(envelope);
  const std::string_view prefix = "window.__HARBRINE_DELIVER__(";
  if (script.rfind(prefix, 0) != 0 || !script.ends_with(");")) __builtin_trap();
  auto literal = json::parse(
      std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2), 2);
  if (!literal.ok() || !literal.value().is_string() || literal.value().as_string() != envelope)
    __builtin_trap();
  return 0;
}
