// A cursor is good for the same question against the same state, for five
// minutes, from this process only: anything else is "stale-cursor", and the
// client starts again. A page also stays under its byte bound however large
// its items are.
#include "mcp/paging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "mcp/commands.h"
#include "mcp/protocol/canonical_json.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

using namespace std::chrono_literals;
using testing::data_of;
using testing::envelope_code;
using testing::kProjectA;
using testing::kProjectB;
using testing::make_service;
using testing::ToolHost;

// Lists services through a ToolHost and compares the pages with `ids`, which services() fills in
// the order the services are stored. Tests either follow the cursors the tool hands out or sign
// their own with the host's key, using binding() and now() to match its present state.
class Paging : public ::testing::Test {
 protected:
  // `count` services in project A, with commands of `command_bytes`.
  void services(size_t count, size_t command_bytes = 8) {
    // The ids start over but the services are added to those already stored, so a test calls this
    // once.
    ids.clear();
    t.edit([&](AppConfig& config, Native&) {
      for (size_t i = 0; i < count; ++i) {
        Service s = make_service(kProjectA, "s" + std::to_string(i));
        s.command = std::string(command_bytes, 'c');
        ids.push_back(s.id);
        config.services.push_back(s);
      }
    });
  }
  json::Value list(const Profile& profile, json::Value extra = json::Value::object(),
                   const std::string& tool = "list_services") {
    json::Value args = std::move(extra);
    // Project A is the default; a case that names its own project keeps it.
    if (!args.find("project_id")) args.put("project_id", kProjectA);
    return t.call(profile, tool, std::move(args));
  }
  json::Value page_at(const std::string& cursor, json::Value extra = json::Value::object()) {
    extra.put("cursor", cursor);
    return list(t.local, std::move(extra));
  }
  static std::vector<std::string> ids_of(const json::Value& envelope) {
    std::vector<std::string> out;
    // Expects a success envelope with an item list: the result of find() is used unchecked.
    for (const json::Value& item : data_of(envelope).find("items")->as_array()) {
      out.push_back(item.find("id")->as_string());
    }
    return out;
  }
  static std::string next_of(const json::Value& envelope) {
    const json::Value* next = data_of(envelope).find("next_cursor");
    // The null cursor of a last page reads as an empty string here.
    return next != nullptr && next->is_string() ? next->as_string() : "";
  }
  std::vector<std::string> slice(size_t from, size_t to) const {
    // The range is half open, so slice(50, 57) is seven ids; both ends must lie within `ids`.
    return std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(from),
                                    ids.begin() + static_cast<ptrdiff_t>(to));
  }
  // The binding of list_services on project A for the local connection now.
  std::string binding() const {
    // Take this after the last edit: a commit or a grant change makes an earlier binding out of
    // date. The page size is not part of it, which is why that may vary between pages.
    const OwnerState state = snapshot_owner_state(*t.host.owner);
    const Registry registry = t.host.registry_in_memory();
    // The pointer leads into the local registry copy, which therefore has to live until the
    // binding is built.
    const Connection* c = registry.find(t.local.connection_id);
    return page_binding(t.local.connection_id, c->permission_revision, "list_services",
                        json::Object{{"project_id", kProjectA}}, state.native.store_epoch,
                        state.native.revision);
  }
  int64_t now() const { return unix_seconds(t.clock); }

  ToolHost t;
  std::vector<std::string> ids;
};

TEST_F(Paging, AHundredAndTwentyItemsInThreePages) {
  services(120);
  const json::Value first = list(t.local);
  ASSERT_EQ(envelope_code(first), "");
  // No page size is given, so the default of 50 applies and 120 items fall into pages of 50, 50
  // and 20.
  EXPECT_EQ(ids_of(first), slice(0, 50));
  const json::Value second = page_at(next_of(first));
  EXPECT_EQ(ids_of(second), slice(50, 100));
  const json::Value third = page_at(next_of(second));
  EXPECT_EQ(ids_of(third), slice(100, 120));
  // The last page still has the next_cursor key, with null as its value.
  EXPECT_TRUE(data_of(third).find("next_cursor")->is_null());

  // page_size may change from page to page.
  const json::Value small = page_at(next_of(first), json::Object{{"page_size", 7}});
  // The cursor fixes only where the page starts, at 50; the new size decides that it ends at 57.
  EXPECT_EQ(ids_of(small), slice(50, 57));
}

TEST_F(Paging, AnEmptyListIsOnePageWithoutACursor) {
  const json::Value page = list(t.local);
  // Comparing the whole text also shows that the null cursor is written out and not left off.
  EXPECT_EQ(json::write_canonical(data_of(page)), "{\"items\":[],\"next_cursor\":null}");
}

TEST_F(Paging, ACursorIsRefusedForAnythingButItsOwnQuestion) {
  // Sixty is more than one default page, so the first page has a cursor to give.
  services(60);
  Grants grants;
  grants.projects = {{kProjectA, true, true, true, false}, {kProjectB, true, false, false, false}};
  const Profile limited = t.pair(grants);
  const std::string cursor = next_of(list(t.local));
  ASSERT_FALSE(cursor.empty());
  // A cursor is the payload in hex, a full stop, and the signature in hex.
  const size_t dot = cursor.find('.');
  const std::string payload = cursor.substr(0, dot);
  const std::string mac = cursor.substr(dot + 1);
  auto flip = [](std::string s, size_t at) {
    // The result is always a different digit and still valid hex, so the refusal comes from the
    // signature check and not from decoding.
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  std::string upper = cursor;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::array<uint8_t, 32> other_key{};
  other_key.fill(0x33);
  auto payload_bytes = from_hex(payload).value();
  const std::string payload_text(payload_bytes.begin(), payload_bytes.end());
  // The signature covers the decoded payload text, not its hex digits. The payload stays as
  // issued, so the key is the only thing wrong.
  const std::string resigned =
      payload + "." + to_hex(hmac_sha256(std::span<const uint8_t>(other_key), payload_text));

  // Dropping one digit leaves an odd count that cannot be decoded to bytes; dropping two from the
  // signature decodes, but to 31 bytes instead of 32.
  struct Case {
    const char* name;
    std::string cursor;
    json::Value arguments;
    std::string code;
  } cases[] = {
      {"as issued", cursor, json::Object{}, ""},
      {"upper-case digits", upper, json::Object{}, ""},
      {"another page size", cursor, json::Object{{"page_size", 3}}, ""},
      {"payload digit changed", flip(payload, 10) + "." + mac, json::Object{}, "stale-cursor"},
      {"signature digit changed", payload + "." + flip(mac, 5), json::Object{}, "stale-cursor"},
      {"signed with another key (another run)", resigned, json::Object{}, "stale-cursor"},
      {"two full stops", cursor + ".00", json::Object{}, "stale-cursor"},
      {"odd payload", payload.substr(1) + "." + mac, json::Object{}, "stale-cursor"},
      {"odd signature", payload + "." + mac.substr(1), json::Object{}, "stale-cursor"},
      {"short signature", payload + "." + mac.substr(2), json::Object{}, "stale-cursor"},
      {"no full stop", payload + mac, json::Object{}, "stale-cursor"},
      {"signature only", "." + mac, json::Object{}, "stale-cursor"},
      {"another project", cursor, json::Object{{"project_id", kProjectB}}, "stale-cursor"},
  };
  // The same cursor succeeds several times over, so using it does not spend it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_code(page_at(c.cursor, c.arguments)), c.code);
  }
  // Another connection, another tool.
  EXPECT_EQ(envelope_code(list(limited, json::Object{{"cursor", cursor}})), "stale-cursor");
  // The connection and project are unchanged here; the tool name alone makes it another question.
  EXPECT_EQ(envelope_code(list(t.local, json::Object{{"cursor", cursor}}, "list_actions")),
            "stale-cursor");

  // Any commit, even one that leaves the listed project alone.
  const std::string limited_cursor = next_of(list(limited));
  ASSERT_FALSE(limited_cursor.empty());
  // The cursor is shown to work first, so the refusal below can only come from the grant edit.
  ASSERT_EQ(envelope_code(list(limited, json::Object{{"cursor", limited_cursor}})), "");
  // A grant edit raises the connection's permission revision.
  grants.projects.pop_back();
  // The grant removed is the one for project B. Project A stays granted, so the answer is a stale
  // cursor and not a refused project.
  ASSERT_TRUE(mcp_edit(*t.host.app, limited.connection_id, grants).ok());
  EXPECT_EQ(envelope_code(list(limited, json::Object{{"cursor", limited_cursor}})), "stale-cursor");
  // Index 1 is project B, while the cursor lists project A; the store's new revision is enough to
  // change the binding.
  t.edit([](AppConfig& config, Native&) { config.projects[1].name = "Renamed"; });
  EXPECT_EQ(envelope_code(page_at(cursor)), "stale-cursor");
}

TEST_F(Paging, ACursorIsGoodForThreeHundredSeconds) {
  services(60);
  const std::string cursor = next_of(list(t.local));
  // Expiry is judged in whole seconds: 300 s and 300.999 s after issue both pass, and 301 s is the
  // first moment that fails.
  t.clock.advance(300s);
  EXPECT_EQ(envelope_code(page_at(cursor)), "");
  t.clock.advance(999ms);  // still the second of its expiry
  EXPECT_EQ(envelope_code(page_at(cursor)), "");
  t.clock.advance(1ms);
  EXPECT_EQ(envelope_code(page_at(cursor)), "stale-cursor");
}

TEST_F(Paging, OnlyOffsetsWithinTheListAreAccepted) {
  services(5);
  // Taken after the services are stored, so cursors made from it match the current state and the
  // offset is all that varies.
  const std::string bound = binding();
  const std::span<const uint8_t, 32> key(t.cursor_key);
  // At the end: a valid, empty page.
  const json::Value at_end = page_at(issue_cursor(key, bound, 5, now()));
  ASSERT_EQ(envelope_code(at_end), "");
  EXPECT_EQ(json::write_canonical(data_of(at_end)), "{\"items\":[],\"next_cursor\":null}");
  // Offset 3 of 5 leaves the last two items.
  EXPECT_EQ(ids_of(page_at(issue_cursor(key, bound, 3, now()))), slice(3, 5));
  // Offset 5 is the end of the list and allowed; 6 is the first one past it.
  EXPECT_EQ(envelope_code(page_at(issue_cursor(key, bound, 6, now()))), "stale-cursor");

  // Payloads signed with the right key but not of our making.
  auto signed_payload = [&](const json::Value& payload) {
    // Signs the text first and then writes it as hex, in the same layout as an issued cursor, so
    // these payloads get past the signature check.
    const std::string text = to_json_bytes(payload);
    return to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size())) +
           "." + to_hex(hmac_sha256(key, text));
  };
  // Ten seconds ahead, so no case is refused merely for being expired.
  const int64_t later = now() + 10;
  // Each payload breaks one thing and leaves the rest valid. 1e30, for example, is far above the
  // largest 64-bit integer, about 9.2e18, and must be refused rather than converted.
  struct Case {
    const char* name;
    json::Value payload;
  } cases[] = {
      {"no expiry", json::Object{{"binding", bound}, {"offset", 1}}},
      {"expiry past 64 bits",
       json::Object{{"binding", bound}, {"expires", json::Float{1e30, "1e30"}}, {"offset", 1}}},
      {"negative offset", json::Object{{"binding", bound}, {"expires", later}, {"offset", -1}}},
      {"fractional offset", json::Object{{"binding", bound}, {"expires", later}, {"offset", 1.5}}},
      {"binding not a string", json::Object{{"binding", 1}, {"expires", later}, {"offset", 1}}},
      {"not an object", json::Array{bound, later, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_code(page_at(signed_payload(c.payload))), "stale-cursor");
  }
  // Text cut off in the middle of an object cannot be built as a json::Value, so this cursor is
  // put together by hand. Its signature is right, which leaves the parser to refuse it.
  const std::string not_json = "{\"binding\":";
  EXPECT_EQ(envelope_code(
                page_at(to_hex(std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(not_json.data()), not_json.size())) +
                        "." + to_hex(hmac_sha256(key, not_json)))),
            "stale-cursor");
}

TEST_F(Paging, APageOfLargeItemsHoldsWhatFitsAndContinuesAfterIt) {
  // The commands alone come to 300,000 bytes, so the byte bound ends the page before the requested
  // 100 items do.
  services(100, 3000);
  const json::Value first = list(t.local, json::Object{{"page_size", 100}});
  ASSERT_EQ(envelope_code(first), "");
  const std::vector<std::string> got = ids_of(first);
  // More than one item and fewer than all: otherwise the test would not show the bound at work.
  ASSERT_GT(got.size(), 1u);
  ASSERT_LT(got.size(), 100u);
  EXPECT_EQ(got, slice(0, got.size()));
  EXPECT_LT(to_json_bytes(data_of(first)).size(), kMaxPageBytes);
  // One more item would not have fitted.
  const size_t item = to_json_bytes(data_of(first).find("items")->as_array().back()).size();
  // The last item stands in for the next one, as they are nearly the same size, and the extra 1 is
  // the comma between them. Reaching the bound exactly counts as not fitting.
  EXPECT_GE(to_json_bytes(data_of(first)).size() + item + 1, kMaxPageBytes);
  const json::Value second = page_at(next_of(first), json::Object{{"page_size", 100}});
  // Items of like size fill the second page with as many as the first, up to the end of the list:
  // after 40 it covers 40 to 80, after 60 it covers 60 to 100.
  EXPECT_EQ(ids_of(second), slice(got.size(), std::min<size_t>(100, 2 * got.size())));
}

TEST_F(Paging, APageSizeWrittenAsTenPointZeroCountsAsAbsent) {
  services(60);
  // The request text carries 10.0 as written (JavaScript clients send 10).
  Request request = testing::request_for(
      t.local, "list_services",
      json::Object{{"page_size", json::Float{10.0, "10.0"}}, {"project_id", kProjectA}});
  const std::string line = serialize(request);
  // Makes sure the decimal form survived serializing; a plain 10 on the wire would be an ordinary
  // page size and test something else.
  ASSERT_NE(line.find("\"page_size\":10.0"), std::string::npos) << line;
  testing::RawClient client(t.socket);
  ASSERT_TRUE(client.send(line + "\n"));
  auto bytes = client.read_to_end();
  ASSERT_TRUE(bytes && !bytes->empty());
  // Drops the newline that ends the reply, leaving the JSON for the parser.
  bytes->pop_back();
  auto reply = parse_reply(*bytes);
  ASSERT_TRUE(reply.ok());
  // Fifty ids, not ten, show that the default page size was used.
  EXPECT_EQ(ids_of(reply->result), slice(0, 50));
}

}  // namespace
}  // namespace harbrine::mcp
