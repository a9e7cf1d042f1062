// Events are stored, coalesced and handed out by their exact JSON bytes, so
// these tests pin both forms against fixture texts and the strict reader's
// refusals, which decide whether a stored slot counts as damaged.
#include "diagnostics/event.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace harbrine {
namespace {

// The tests compare serialized events with texts written out by hand, then feed edited copies of
// those texts to the reader. Three fixtures carry most of it: a fully populated event with its two
// expected forms, and a bare event whose text is also the base for the acceptance and refusal
// cases. The remaining tests cover the rule that relates two events, the text form of scope lists
// and the making of operation ids.
Event full_event() {
  Event e(EventKind::ServiceOperation, service_scopes("web", "api"));
  e.session = "r1-0";
  e.seq = 7;
  e.at = 1700000000000;
  e.elapsed_ms = 12;
  e.run = "r5-1";
  e.operation = "r6-2";
  e.severity = Severity::Error;
  e.outcome = Outcome::Failed;
  e.duration_ms = 40;
  // The facts go in out of order on purpose: the expected texts list category, exit_code, kind,
  // ownership, so insertion order must not show through.
  e.fact("kind", "start")
      .fact("ownership", "owned")
      .fact("category", "spawn")
      .fact("exit_code", -1);
  // The last_* values differ from at and seq, so a writer that mixed up the first and the latest
  // occurrence would not match the fixtures.
  e.repeat = 3;
  e.last_at = 1700000000500;
  e.last_seq = 9;
  return e;
}

// The stored form has a fixed field order that starts with v, and each scope puts kind before id.
// Only the facts are sorted.
constexpr char kFullText[] =
    R"({"v":1,"event":"service.operation","session":"r1-0","seq":7,"at":1700000000000,)"
    R"("elapsedMs":12,"scope":[{"kind":"project","id":"web"},{"kind":"service","id":"api"}],)"
    R"("run":"r5-1","operation":"r6-2","severity":"error","outcome":"failed","durationMs":40,)"
    R"("facts":{"category":"spawn","exit_code":-1,"kind":"start","ownership":"owned"},)"
    R"("repeat":3,"lastAt":1700000000500,"last_seq":9})";

// The value form sorts the keys of every object by byte: id comes before kind, and lastAt before
// last_seq because 'A' (0x41) is below '_' (0x5f). Arrays keep their order, so web stays ahead of
// api.
constexpr char kFullValueText[] =
    R"({"at":1700000000000,"durationMs":40,"elapsedMs":12,"event":"service.operation",)"
    R"("facts":{"category":"spawn","exit_code":-1,"kind":"start","ownership":"owned"},)"
    R"("lastAt":1700000000500,"last_seq":9,"operation":"r6-2","outcome":"failed","repeat":3,)"
    R"("run":"r5-1","scope":[{"id":"web","kind":"project"},{"id":"api","kind":"service"}],)"
    R"("seq":7,"session":"r1-0","severity":"error","v":1})";

// Unset optionals are written as null rather than left out, and repeat starts at 1. The edits in
// later tests search for fragments of this text, so a change here must keep those fragments
// findable.
constexpr char kBareText[] =
    R"({"v":1,"event":"app.ui_ready","session":"","seq":0,"at":0,"elapsedMs":0,)"
    R"("scope":[{"kind":"app","id":"app"}],"run":null,"operation":null,"severity":"info",)"
    R"("outcome":"requested","durationMs":null,"facts":{},"repeat":1,"lastAt":0,"last_seq":0})";

TEST(EventJson, BothFormsMatchFixturesAndReadBack) {
  Event e = full_event();
  EXPECT_EQ(write_event_json(e), kFullText);
  EXPECT_EQ(json::write_compact(event_to_value(e)), kFullValueText);
  auto back = parse_event(kFullText);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), e);

  Event bare(EventKind::AppUiReady, {Scope::app()});
  EXPECT_EQ(write_event_json(bare), kBareText);
  auto bare_back = parse_event(kBareText);
  ASSERT_TRUE(bare_back.ok()) << bare_back.error();
  EXPECT_EQ(bare_back.value(), bare);
  // The list form must be exactly the single value forms joined by commas, with nothing added
  // between or around them.
  EXPECT_EQ(
      json::write_compact(events_to_value({bare, e})),
      std::string("[") + json::write_compact(event_to_value(bare)) + "," + kFullValueText + "]");
}

TEST(EventJson, FactsAreWrittenInByteOrderOfTheirKeys) {
  Event e(EventKind::ServiceOperation, service_scopes("p", "s"));
  // "Zed" tells byte order from alphabetical order without case: 'Z' (0x5a) sorts before 'c'
  // (0x63), so it must come first.
  e.fact("kind", "stop")
      .fact("category", "io")
      .fact("Zed", 1)
      .fact("frames", json::Array{"app_root"});
  std::string text = write_event_json(e);
  EXPECT_NE(text.find(R"("facts":{"Zed":1,"category":"io","frames":["app_root"],"kind":"stop"})"),
            std::string::npos)
      << text;
  // A later value for the same key replaces the earlier one.
  e.fact("kind", "start");
  EXPECT_EQ(e.facts.at("kind"), json::Value("start"));
  // Five fact() calls leave four entries, since the second "kind" reused the first one's key.
  EXPECT_EQ(e.facts.size(), 4u);
}

TEST(EventJson, ReaderAcceptsAbsentOptionalsAndTheArrayForms) {
  std::string without_run = kBareText;
  // 11 is the length of the removed fragment, its trailing comma included, so the rest stays
  // well-formed JSON.
  without_run.replace(without_run.find(R"("run":null,)"), 11, "");
  auto e = parse_event(" \n" + without_run + " \t\r\n");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_FALSE(e->run.has_value());

  // The array form gives all 16 fields by position, in the order of the stored object form. The
  // scope inside it is an array as well, kind first and then id.
  auto arr = parse_event(
      R"([1,"app.ui_ready","s",1,2,3,[["app","app"]],null,"r1-0","warn","observed",null,{},1,2,1])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->scope, std::vector<Scope>{Scope::app()});
  EXPECT_EQ(arr->operation, std::optional<std::string>("r1-0"));
  EXPECT_EQ(arr->severity, Severity::Warn);

  // Form only: a version the registry refuses still reads.
  std::string v2 = kBareText;
  v2.replace(v2.find(R"("v":1)"), 5, R"("v":2)");
  auto read = parse_event(v2);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->v, 2);
  // Reading and validity are separate steps: a caller that needs a usable event must call
  // is_valid() after a successful parse.
  EXPECT_FALSE(read->is_valid());
}

TEST(EventJson, ReaderRefusesWhatIsNotExactlyAnEvent) {
  // Each call edits a fresh copy, so every case differs from a readable event in one place. `from`
  // must occur in the base text: otherwise find gives npos and replace throws std::out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string t = kBareText;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The brackets balance, so the text is not cut short; what stands out is its nesting, 129 levels
  // deep.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // The message is only a fragment that the error must contain. The numeric cases sit one past a
  // type's range: 4294967296 is 2^32 and 256 is 2^8. 1.0 is refused although its value is whole,
  // because seq must be written as an integer.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {with(R"("v":1,)", R"("v":1,"extra":0,)"), "unknown field `extra`"},
      {with(R"("v":1,)", R"("v":1,"v":1,)"), "duplicate field `v`"},
      {with(R"(,"repeat":1)", ""), "missing field `repeat`"},
      {with(R"("repeat":1)", R"("repeat":4294967296)"), "repeat"},
      {with(R"("v":1)", R"("v":256)"), "`v`"},
      {with(R"("seq":0)", R"("seq":-1)"), "seq"},
      {with(R"("seq":0)", R"("seq":1.0)"), "seq"},
      {with(R"("severity":"info")", R"("severity":"fatal")"),
       "unknown variant `fatal`, expected one of `info`, `warn`, `error`"},
      {with(R"({"kind":"app","id":"app"})", R"({"kind":"app"})"), "missing field `id`"},
      {with(R"({"kind":"app","id":"app"})", R"({"kind":"app","id":"app","x":1})"),
       "unknown field `x`"},
      {with(R"("facts":{})", R"("facts":[])"), "facts"},
      {with(R"("run":null)", R"("run":5)"), "run"},
      {std::string(kBareText) + "x", "line 1"},
      {"[1,2]", "16"},
      {deep, "line 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_event(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error() << " for " << c.text;
  }
}

TEST(EventRelation, SameOperationOrSameRunAndScopes) {
  Event a(EventKind::ServiceOperation, service_scopes("p", "s"));
  Event b(EventKind::ServiceProcessState, {Scope(ScopeKind::Service, "other")});
  EXPECT_FALSE(is_related(a, b));  // neither has ids
  a.operation = "r1-1";
  b.operation = "r1-1";
  EXPECT_TRUE(is_related(a, b));  // scopes differ, operation decides
  b.operation = "r1-2";
  EXPECT_FALSE(is_related(a, b));
  // With both operations cleared, only the run and scope rule is left to decide the next checks.
  b.operation.reset();
  a.operation.reset();
  a.run = "run";
  b.run = "run";
  EXPECT_FALSE(is_related(a, b));  // different scopes
  b.scope = {a.scope[1], a.scope[0]};
  EXPECT_FALSE(is_related(a, b));  // same scopes in another order
  b.scope = a.scope;
  EXPECT_TRUE(is_related(a, b));
  a.operation = "r1-1";
  b.operation = "r1-2";
  EXPECT_TRUE(is_related(a, b));  // two operations of one run: the run relates them
  // Now neither the operations nor the runs match, and equal scopes alone do not relate two
  // events.
  b.run = "other";
  EXPECT_FALSE(is_related(a, b));
}

TEST(EventScopes, ListTextIsEqualExactlyWhenListsAre) {
  // Joining the ids with a plain colon would give a:b:c for both lists, so the text has to keep
  // the borders between ids visible.
  std::vector<Scope> a = {Scope(ScopeKind::Project, "a:b"), Scope(ScopeKind::Service, "c")};
  std::vector<Scope> b = {Scope(ScopeKind::Project, "a"), Scope(ScopeKind::Service, "b:c")};
  EXPECT_NE(scope_list_text(a), scope_list_text(b));
  EXPECT_EQ(scope_list_text(a), scope_list_text(std::vector<Scope>(a)));
  EXPECT_NE(scope_list_text({Scope(ScopeKind::Project, "x")}),
            scope_list_text({Scope(ScopeKind::Service, "x")}));

  auto s = scope_from_value(json::Value(json::Array{"service", "api"}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), Scope(ScopeKind::Service, "api"));
  EXPECT_EQ(json::write_compact(scope_to_value(s.value())), R"({"id":"api","kind":"service"})");
  // A scope array without its id is refused, not filled in with a default.
  EXPECT_FALSE(scope_from_value(json::Value(json::Array{"service"})).ok());
  EXPECT_EQ(service_scopes("p", "s"),
            (std::vector<Scope>{Scope(ScopeKind::Project, "p"), Scope(ScopeKind::Service, "s")}));
}

TEST(OperationIds, CarryTheClockAndAProcessWideCounter) {
  ManualClock clock(1718000000000);
  std::set<std::string> seen;
  // The manual clock stands still, so all 100 ids share the prefix r1718000000000- and only the
  // counter after it can keep them apart.
  for (int i = 0; i < 100; ++i) {
    std::string id = new_operation_id(clock);
    ASSERT_EQ(id.rfind("r1718000000000-", 0), 0u) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // A wall time before the epoch is written as 0, so no minus sign gets into the id: -5 gives r0-
  // and then the counter.
  ManualClock before_epoch(-5);
  EXPECT_EQ(new_operation_id(before_epoch).rfind("r0-", 0), 0u);
  std::string real = new_operation_id();
  EXPECT_EQ(real[0], 'r');
}

}  // namespace
}  // namespace harbrine
