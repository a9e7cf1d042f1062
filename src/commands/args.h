// Reading a command's named arguments: a member looked up by its exact name
// (undeclared members ignored), converted by the kind's reader, and every
// failure wrapped as "invalid args `{arg}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine::commands {

// The readers of the argument kinds; each gives the reason in the store's
// message forms ("invalid type: floating point `3.0`, expected u64").
Result<std::string> read_string_arg(const json::Value& v);
Result<bool> read_bool_arg(const json::Value& v);
Result<uint64_t> read_u64(const json::Value& v);
Result<uint32_t> read_u32(const json::Value& v);
Result<uint16_t> read_u16(const json::Value& v);
Result<std::vector<uint8_t>> read_bytes(const json::Value& v);
Result<std::vector<std::string>> read_strings(const json::Value& v);

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view arg);

template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<Result<T, E>> {
  using type = T;
};
template <class Reader>
using ReadType =
    typename ResultValue<std::decay_t<std::invoke_result_t<Reader, const json::Value&>>>::type;

class Args {
 public:
  Args(std::string_view command, const json::Value& payload)
      : command_(command), payload_(payload) {}

  // A required argument: absent is the missing-key failure.
  template <class Reader>
  Result<ReadType<Reader>> required(std::string_view key, Reader&& reader) const {
    const json::Value* v = payload_.is_object() ? payload_.find(key) : nullptr;
    if (!v) return fail(invalid_args(key, command_, missing_key(command_, key)));
    auto r = reader(*v);
    if (!r) return fail(invalid_args(key, command_, r.error()));
    return std::move(r).value();
  }

  // An optional argument: absent and null both read as none.
  template <class Reader>
  Result<std::optional<ReadType<Reader>>> optional(std::string_view key, Reader&& reader) const {
    using T = ReadType<Reader>;
    const json::Value* v = payload_.is_object() ? payload_.find(key) : nullptr;
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = reader(*v);
    if (!r) return fail(invalid_args(key, command_, r.error()));
    return std::optional<T>{std::move(r).value()};
  }

  // The member itself, present (null included), for readers that take it raw.
  Result<const json::Value*> present(std::string_view key) const {
    const json::Value* v = payload_.is_object() ? payload_.find(key) : nullptr;
    if (!v) return fail(invalid_args(key, command_, missing_key(command_, key)));
    return v;
  }

  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const json::Value& payload_;
};

}  // namespace harbrine::commands
