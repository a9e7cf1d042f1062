// The four records of the local socket protocol: what crosses the socket
// (Request, Reply) and the two small files that lead the bridge to it
// (Profile, Descriptor). Both programs read them with the same strict rules:
// every field required, unknown and repeated keys refused, strict types,
// nesting at most 127 levels, only white space after the value, and the
// positional array form accepted as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace harbrine::mcp {

// The protocol's major version, carried by Request, Reply and Descriptor.
inline constexpr uint32_t kApiMajor = 1;

// Size limits of one frame, in bytes before its line feed.
inline constexpr size_t kMaxRequestFrame = 524288;
inline constexpr size_t kMaxReplyFrame = 262144;

// Deepest nesting a record may carry, its own object counted as the first.
inline constexpr size_t kMaxRecordDepth = 127;

struct Request {
  uint32_t api_major = kApiMajor;
  std::string id;
  std::string connection_id;
  std::string token;
  std::string store_epoch;
  std::string method;
  json::Value arguments;  // the bridge always sends an object
};

struct Reply {
  uint32_t api_major = kApiMajor;
  std::string id;
  json::Value result;
};

struct Profile {
  std::string connection_id;
  std::string token;
  std::string identity;
  std::string store_epoch;
  std::string descriptor;  // absolute path of endpoint.json
};

struct Descriptor {
  uint32_t api_major = kApiMajor;
  std::string identity;
  std::string app_instance_id;
  std::string socket;  // absolute path of the listening socket
};

// Bytes (one frame without its line feed, or a whole file) to one record.
// The error describes the failure for the reader's own use and names what
// was expected as "struct Request" and so on; it is never sent to a peer.
// Objects nested in `arguments` and `result` keep one member per key (the
// last one written), as a sorted map would.
Result<Request> parse_request(std::string_view bytes);
Result<Reply> parse_reply(std::string_view bytes);
Result<Profile> parse_profile(std::string_view bytes);
Result<Descriptor> parse_descriptor(std::string_view bytes);

// Generic form, for readers that are generic over the record type.
template <class T>
Result<T> parse_record(std::string_view bytes);
template <>
inline Result<Request> parse_record<Request>(std::string_view b) {
  return parse_request(b);
}
template <>
inline Result<Reply> parse_record<Reply>(std::string_view b) {
  return parse_reply(b);
}
template <>
inline Result<Profile> parse_record<Profile>(std::string_view b) {
  return parse_profile(b);
}
template <>
inline Result<Descriptor> parse_record<Descriptor>(std::string_view b) {
  return parse_descriptor(b);
}

// One record as compact JSON in field order, without the line feed. Objects
// inside `arguments` and `result` are written with their keys in ascending
// byte order; strings escape only the quotation mark, the reverse solidus and
// control characters, everything else stays raw UTF-8.
std::string serialize(const Request& r);
std::string serialize(const Reply& r);
std::string serialize(const Profile& r);
std::string serialize(const Descriptor& r);

}  // namespace harbrine::mcp
