// Digests of creation requests and page cursors are taken over this text, so
// the same value must always give the same bytes, whatever order its members
// were built in and whichever program builds it.
#include "mcp/protocol/canonical_json.h"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"

namespace harbrine {
namespace {

json::Value parse(std::string_view text) { return json::parse(text, 64).value(); }

TEST(CanonicalJson, MembersAreWrittenInByteOrderAtEveryLevel) {
  json::Value inner = json::Value::object();
  inner.put("z", 1);
  inner.put("Z", 2);  // upper case sorts first in byte order
  json::Value v = json::Value::object();
  v.put("b", json::Value(json::Array{3, inner}));
  v.put("a", true);
  v.put("é", nullptr);  // a non-ASCII key sorts after every ASCII one
  EXPECT_EQ(to_json_bytes(v), "{\"a\":true,\"b\":[3,{\"Z\":2,\"z\":1}],\"é\":null}");
}

TEST(CanonicalJson, ARepeatedKeyKeepsItsLastValue) {
  EXPECT_EQ(to_json_bytes(parse(R"({"k":1,"j":0,"k":2})")), R"({"j":0,"k":2})");
}

TEST(CanonicalJson, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const json::Value v(std::string("/é\n\"\\\b\t\f\r\x01\x1f\x7f"));
  EXPECT_EQ(to_json_bytes(v), "\"/é\\n\\\"\\\\\\b\\t\\f\\r\\u0001\\u001f\x7f\"");
}

TEST(CanonicalJson, NumbersAndLiterals) {
  EXPECT_EQ(
      to_json_bytes(parse(R"([-5,0,18446744073709551615,-9223372036854775808,0.5,false,null])")),
      "[-5,0,18446744073709551615,-9223372036854775808,0.5,false,null]");
}

TEST(JsonDigest, IsTheLowerCaseSha256OfTheCanonicalText) {
  // SHA-256 of the two bytes "{}".
  EXPECT_EQ(json_digest(json::Value::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  const json::Value v = parse(R"({"tool":"create_project","arguments":{"name":"Shop","b":[1,2]}})");
  EXPECT_EQ(json_digest(v), to_hex(sha256(to_json_bytes(v))));
  // Insertion order does not reach the digest.
  EXPECT_EQ(
      json_digest(v),
      json_digest(parse(R"({"arguments":{"b":[1,2],"name":"Shop"},"tool":"create_project"})")));
  EXPECT_NE(
      json_digest(v),
      json_digest(parse(R"({"arguments":{"b":[2,1],"name":"Shop"},"tool":"create_project"})")));
}

}  // namespace
}  // namespace harbrine
