// The metadata record decides, at every start, whether the previous session
// ended cleanly and whether recording is on: a torn slot must fall back to
// the other, and the reading must be strict so nothing foreign is believed.
#include "diagnostics/metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/incident.h"
#include "diagnostics/records.h"
#include "diagnostics/storage.h"
#include "support/support.h"

namespace harbrine::diagnostics {
namespace {

// Holds fourteen keys in the order metadata_json writes them, with a null among them, so the text
// serves both as parser input and as the exact expected output. Other tests cut and splice it by
// position and by key text, so reordering or respacing it breaks them.
const char kFull[] =
    R"({"v":1,"enabled":true,"active":false,"session":"r1-0","at":5,"version":"0.1.8",)"
    R"("epoch":3,"versions":{"r1-0":"0.1.8"},"last_paused_at":1,"last_resumed_at":null,)"
    R"("last_cleared_at":2,"dropped":4,"invalid":6,"interval":"paused"})";

// The session id also appears as a key under versions. Searching for the id together with the
// following at key hits the session value alone, and only its four characters are replaced.
std::string with_session(const std::string& session) {
  std::string text = kFull;
  text.replace(text.find("r1-0\",\"at"), 4, session);
  return text;
}

// Two slots of a metadata file built by hand.
std::string slots(const std::string& slot0, const std::string& slot1) {
  // Resizing pads slot 0 with zero bytes so that slot 1 begins exactly at kSlotSize. Slot 1 stays
  // unpadded, so the content may end inside it. A first record longer than a slot would be cut.
  std::string content = slot0;
  content.resize(kSlotSize, '\0');
  content += slot1;
  return content;
}

TEST(MetadataParse, FullRecordRoundTripsInItsKeyOrder) {
  auto m = parse_metadata(kFull);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->epoch, 3u);
  EXPECT_EQ(m->last_paused_at, 1u);
  EXPECT_FALSE(m->last_resumed_at);
  EXPECT_EQ(m->interval, "paused");
  // Comparing the whole text also pins that an absent last_resumed_at is written as null and not
  // left out.
  EXPECT_EQ(metadata_json(*m), kFull);
}

TEST(MetadataParse, OptionalKeysDefaultAndEverythingElseIsStrict) {
  // Leaves out epoch, versions and the three last_ times. The space after the closing brace is
  // deliberate: trailing whitespace is accepted, while the x in the refused list is not.
  auto minimal =
      parse_metadata(R"({"v":1,"enabled":false,"active":true,"session":"s","at":0,"version":"1",)"
                     R"("dropped":0,"invalid":0,"interval":"active"} )");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->epoch, 0u);
  EXPECT_TRUE(minimal->versions.empty());
  EXPECT_FALSE(minimal->last_cleared_at);

  const std::string base = kFull;
  // Each entry spoils the good record in one way. Dropping the last character removes the closing
  // brace so a key can be added, and substr(6) skips the six characters of the opening brace, the
  // v key and its value 1, so another v can be put in front.
  const std::string refused[] = {
      base.substr(0, base.size() - 1) + R"(,"extra":1})",    // a fifteenth key
      base.substr(0, base.size() - 1) + R"(,"dropped":1})",  // a key twice
      std::string(R"({"v":256)") + base.substr(6),           // v wider than 8 bits
      std::string(R"({"v":1.0)") + base.substr(6),           // not an integer
      std::string(R"({"v":-1)") + base.substr(6),            // negative
      base.substr(0, base.find(",\"interval\"")) + "}",      // a required key missing
      base + "x",                                            // trailing characters
      "[]",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_metadata(text)) << text;
}

TEST(MetadataChoice, LargerSequenceWinsAndSlotOneWinsTies) {
  // The larger sequence sits in slot 0 here, so a chooser that simply preferred slot 1 would fail;
  // only the equal sequences below let the slot position decide.
  const std::string a = encode_record(with_session("aaaa"), 8);
  const std::string b = encode_record(with_session("bbbb"), 7);
  auto chosen = choose_metadata_record(slots(a, b));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->sequence, 8u);
  EXPECT_EQ(chosen->metadata.session, "aaaa");

  auto tie = choose_metadata_record(
      slots(encode_record(with_session("aaaa"), 4), encode_record(with_session("bbbb"), 4)));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->metadata.session, "bbbb");

  // The damaged copy was encoded with sequence 7 against 1 in the other slot, so it would win if
  // intact. One flipped bit must disqualify it before sequences are compared.
  std::string damaged = b;
  damaged[30] ^= 1;
  auto fallback = choose_metadata_record(slots(encode_record(with_session("aaaa"), 1), damaged));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->metadata.session, "aaaa");

  // A file shorter than one slot is one shorter piece; empty has nothing.
  auto shorter = choose_metadata_record(a);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->sequence, 8u);
  EXPECT_FALSE(choose_metadata_record(""));
  // A valid record holding JSON that is not metadata is skipped.
  EXPECT_FALSE(choose_metadata_record(encode_record(R"({"v":1})", 9)));
}

TEST(MetadataChoice, NextWriteGoesToTheOtherSlotAndKeepsThisOne) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  // Slot 0 holds the current record, sequence 8, and slot 1 the older 7, so the next write has to
  // land in slot 1.
  ASSERT_TRUE(write_slot(folder, Pool::Metadata, 0, with_session("aaaa"), 8));
  ASSERT_TRUE(write_slot(folder, Pool::Metadata, 1, with_session("bbbb"), 7));
  auto content = read_journal_file(folder, Pool::Metadata);
  ASSERT_TRUE(content);
  auto chosen = choose_metadata_record(*content);
  ASSERT_TRUE(chosen);

  Metadata m = chosen->metadata;
  uint64_t sequence = chosen->sequence;
  // The sequence is advanced in place, from 8 to 9, so the caller's variable stays in step with
  // the file. The last three arguments come back below as at, dropped and invalid.
  ASSERT_TRUE(store_metadata(folder, m, sequence, 777, 11, 12));
  EXPECT_EQ(sequence, 9u);
  content = read_journal_file(folder, Pool::Metadata);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), 65'536u);
  // The view runs from slot 1 to the end of the file. Since parse_metadata refuses trailing
  // characters, the payload handed to it must already be cut to the record's own length.
  auto slot1 = parse_slot_header(std::string_view(*content).substr(kSlotSize), kSlotPayloadLimit);
  ASSERT_TRUE(slot1);
  EXPECT_EQ(slot1->sequence, 9u);
  auto written = parse_metadata(slot1->payload);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at, 777u);
  EXPECT_EQ(written->dropped, 11u);
  EXPECT_EQ(written->invalid, 12u);
  // The record that was current before the store must survive it: if the new write were torn,
  // sequence 8 is what the next start falls back to.
  auto slot0 = parse_slot_header(*content, kSlotPayloadLimit);
  ASSERT_TRUE(slot0);
  EXPECT_EQ(slot0->sequence, 8u);
}

TEST(MetadataUsable, VersionRulesDecide) {
  // The rules are tried on the decoded struct, not on JSON, so a value can be set here without
  // first having to pass the parser.
  Metadata good = *parse_metadata(kFull);
  EXPECT_TRUE(metadata_usable(good));
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*change)(Metadata&);
  };
  const Case cases[] = {
      {"v 2", [](Metadata& m) { m.v = 2; }},
      {"empty version", [](Metadata& m) { m.version = ""; }},
      {"version with a space", [](Metadata& m) { m.versions["x"] = "1 0"; }},
      {"nine versions",
       [](Metadata& m) {
         // The copy already has the r1-0 entry from kFull, so these nine new keys bring the map to
         // ten entries.
         for (int i = 0; i < 9; ++i) m.versions["s" + std::to_string(i)] = "1";
       }},
      {"session of 129 bytes", [](Metadata& m) { m.session = std::string(129, 's'); }},
      {"version of 65 bytes", [](Metadata& m) { m.version = std::string(65, '1'); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, so a refusal can be put down to
    // that one change.
    Metadata m = good;
    c.change(m);
    EXPECT_FALSE(metadata_usable(m)) << c.what;
  }
}

// The metadata and every incident keep the sessions' versions through this
// one reader: a foreign or doubled entry is refused, never half-believed.
TEST(SessionVersions, ReadStrictlyInEitherRecord) {
  struct Case {
    const char* versions;
    const char* error;  // null: read
  };
  // The doubled key is refused even though both values agree, so the reader cannot settle it by
  // letting the last entry win.
  const Case cases[] = {
      {R"({"r1-0":"0.1.8","r2-0":"0.1.9"})", nullptr},
      {R"({})", nullptr},
      {R"(["0.1.8"])", "invalid type for `versions`"},
      {R"({"r1-0":1})", "invalid type for `versions`"},
      {R"({"r1-0":"0.1.8","r1-0":"0.1.8"})", "duplicate field `r1-0` in `versions`"},
  };
  for (const Case& c : cases) {
    std::string metadata = kFull;
    const std::string stored = R"({"r1-0":"0.1.8"})";
    // The match includes the braces, so the whole value is exchanged and a case can put an array
    // or an empty object in its place.
    metadata.replace(metadata.find(stored), stored.size(), c.versions);
    const std::string incident = std::string(R"({"v":1,"at":5,"kind":"unclean_exit","versions":)") +
                                 c.versions + R"(,"events":[]})";
    auto m = parse_metadata(metadata);
    auto i = parse_incident(incident);
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << m.error();
      ASSERT_TRUE(i) << i.error();
      EXPECT_EQ(m->versions, i->versions);
      // Searching for the input text in both outputs also shows that an empty object is written
      // out and not omitted.
      EXPECT_NE(metadata_json(*m).find(std::string("\"versions\":") + c.versions),
                std::string::npos);
      EXPECT_NE(incident_json(*i).find(std::string("\"versions\":") + c.versions),
                std::string::npos);
    } else {
      ASSERT_FALSE(m) << c.versions;
      ASSERT_FALSE(i) << c.versions;
      // Both parsers must give the same words, which name the versions field and not the kind of
      // record it was found in.
      EXPECT_EQ(m.error(), c.error);
      EXPECT_EQ(i.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace harbrine::diagnostics
