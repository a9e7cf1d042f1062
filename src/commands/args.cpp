/*
 * Turns one JSON argument value into a C++ value or a failure text, and builds the two texts that
 * name an argument and its command. The unsigned readers share one range check that differs only
 * in the target type and the type name put in the message. Strings, booleans and lists go through
 * the config reader.
 */
#include "commands/args.h"

#include <limits>

#include "config/record_reader.h"

namespace harbrine::commands {

namespace {

// A negative or too large integer is a wrong value; anything else that is
// not an integer written as one (3.0 included) is a wrong type.
template <class T>
Result<T> read_unsigned(const json::Value& v, std::string_view name) {
  if (v.kind() == json::Kind::Unsigned) {
    // Compared before the cast, so 65536 read as a u16 falls through to the invalid value text
    // instead of wrapping to 0.
    if (v.as_unsigned() <= std::numeric_limits<T>::max()) return static_cast<T>(v.as_unsigned());
  } else if (v.kind() != json::Kind::Signed) {
    return fail(config_read::invalid_type(v, name));
  }
  return fail("invalid value: " + config_read::describe(v) + ", expected " + std::string(name));
}

}  // namespace

Result<std::string> read_string_arg(const json::Value& v) { return config_read::read_string(v); }
Result<bool> read_bool_arg(const json::Value& v) { return config_read::read_bool(v); }
Result<uint64_t> read_u64(const json::Value& v) { return read_unsigned<uint64_t>(v, "u64"); }
Result<uint32_t> read_u32(const json::Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint16_t> read_u16(const json::Value& v) { return read_unsigned<uint16_t>(v, "u16"); }

Result<std::vector<uint8_t>> read_bytes(const json::Value& v) {
  // Each item goes through the same range check: 255 is accepted, 256 is refused as an invalid u8.
  return config_read::read_record_list<uint8_t>(
      v, [](const json::Value& item) { return read_unsigned<uint8_t>(item, "u8"); }, 1 << 16);
}

Result<std::vector<std::string>> read_strings(const json::Value& v) {
  return config_read::read_string_list(v);
}

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(arg).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string missing_key(std::string_view command, std::string_view arg) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(arg);
  return out;
}

}  // namespace harbrine::commands
