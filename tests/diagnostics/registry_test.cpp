// The registry decides what the journal may hold; a wrong answer either
// loses events silently (counted invalid) or lets malformed ones into the
// rings, which the next start would then treat as damaged.
#include "diagnostics/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/event.h"

namespace harbrine {
namespace {

// Builds one event per table row and compares is_valid() with the expected answer. service_op and
// the lambdas in the first test supply events whose required facts are already filled in, so a row
// can concentrate on the scope, fact or field it is about. The second test checks version texts
// and frontend kinds on their own, then looks into the registry document itself.
Event service_op(std::vector<Scope> scopes) {
  return Event(EventKind::ServiceOperation, std::move(scopes))
      .fact("kind", "start")
      .fact("ownership", "owned");
}

TEST(Registry, ValidationTable) {
  const Scope project(ScopeKind::Project, "web");
  const Scope service(ScopeKind::Service, "api");
  // Taking a JSON value lets rows try both ends of an unsigned 64-bit number: -1 is refused,
  // 18446744073709551615 accepted. With generation 1 this is also the base for the os_code rows,
  // where -2147483648 passes but 2147483648, one past a signed 32-bit integer, does not.
  auto state = [](json::Value generation) {
    return Event(EventKind::ServiceProcessState, service_scopes("p", "s"))
        .fact("state", "running")
        .fact("ownership", "owned")
        .fact("generation", std::move(generation));
  };
  // The port range is closed at both ends: 0 and 65536 are refused, 65535 is accepted.
  auto conflict = [](json::Value port) {
    return Event(EventKind::ServicePortConflict, service_scopes("p", "s"))
        .fact("result", "detected")
        .fact("port", std::move(port));
  };
  // Frames must be a list, so the bare word app_root is refused although it is a known frame. An
  // empty list passes, and 16 entries are the maximum.
  auto frontend = [](json::Value frames) {
    return Event(EventKind::FrontendError, {Scope::app()})
        .fact("category", "render")
        .fact("frames", std::move(frames));
  };
  // A JSON value keeps integers apart from floating point: 1 passes with a project scope, while
  // 1.0 is refused. 4294967296 is 2^32, one more than an unsigned 32-bit integer holds.
  auto config = [](std::vector<Scope> scopes, json::Value schema) {
    return Event(EventKind::ConfigOperation, std::move(scopes))
        .fact("kind", "save")
        .fact("schema", std::move(schema));
  };
  json::Array seventeen(17, json::Value("app_root"));
  // is_valid() gives no reason, so a refusal row shows its rule only if the rest of the event is
  // valid. An accepted neighbour helps, as with service ids of 128 and 129 bytes.
  struct Case {
    const char* name;
    Event event;
    bool valid;
  } cases[] = {
      {"service op with service scope", service_op({service}), true},
      {"project scope alone", service_op({project}), false},
      {"service after project", service_op({project, service}), true},
      {"missing required fact", Event(EventKind::ServiceOperation, {service}).fact("kind", "start"),
       false},
      {"undeclared fact", service_op({service}).fact("port", 80), false},
      {"word not in list", service_op({service}).fact("kind", "launch"), false},
      {"number where a word is declared", service_op({service}).fact("kind", 1), false},
      {"five scopes", service_op({service, service, service, service, service}), false},
      {"no scopes", service_op({}), false},
      {"terminal scope not listed", service_op({service, Scope(ScopeKind::Terminal, "t")}), false},
      {"config with project only", config({project}, 1), true},
      {"config with service only", config({service}, 1), false},
      {"schema as 1.0", config({Scope::app()}, json::Value(1.0)), false},
      {"schema above u32", config({Scope::app()}, json::Value(uint64_t{4294967296})), false},
      {"app id in capitals", Event(EventKind::AppUiReady, {Scope(ScopeKind::App, "App")}), false},
      {"id of 128 bytes", service_op({Scope(ScopeKind::Service, std::string(128, 'a'))}), true},
      {"id of 129 bytes", service_op({Scope(ScopeKind::Service, std::string(129, 'a'))}), false},
      {"id with a slash", service_op({Scope(ScopeKind::Service, "a/b")}), false},
      {"empty id", service_op({Scope(ScopeKind::Service, "")}), false},
      {"run with a space", service_op({service}).with_run("a b"), false},
      {"operation of 129 bytes", service_op({service}).with_operation(std::string(129, 'x')),
       false},
      {"nine facts",
       service_op({service})
           .fact("category", "io")
           .fact("os_code", 1)
           .fact("exit_code", 2)
           .fact("a", 1)
           .fact("b", 1)
           .fact("c", 1)
           .fact("d", 1),
       false},
      {"port 0", conflict(0), false},
      {"port 65535", conflict(65535), true},
      {"port 65536", conflict(65536), false},
      {"generation -1", state(-1), false},
      {"generation max", state(json::Value(~uint64_t{0})), true},
      {"exit code -1", state(1).fact("exit_code", -1), true},
      {"os code 2^31", state(1).fact("os_code", json::Value(uint64_t{2147483648})), false},
      {"os code -2^31", state(1).fact("os_code", json::Value(int64_t{-2147483648LL})), true},
      {"frames empty", frontend(json::Array{}), true},
      {"frames 16", frontend(json::Array(16, json::Value("ipc_boundary"))), true},
      {"frames 17", frontend(seventeen), false},
      {"unknown frame", frontend(json::Array{"app_root", "nav"}), false},
      {"frames not a list", frontend(json::Value("app_root")), false},
      {"version fact",
       Event(EventKind::UpdaterOperation, {Scope::app()})
           .fact("stage", "check")
           .fact("version", "0.1.8+b.2"),
       true},
      {"bad version fact",
       Event(EventKind::UpdaterOperation, {Scope::app()})
           .fact("stage", "check")
           .fact("version", "0.1 8"),
       false},
      {"mcp operation", Event(EventKind::McpOperation, {Scope::app()}).fact("category", "pair"),
       true},
      {"v 2",
       [] {
         // The field is assigned directly, so the event needs a name first; calling the lambda on
         // the spot keeps that inside the initializer.
         Event e = Event(EventKind::AppUiReady, {Scope::app()});
         e.v = 2;
         return e;
       }(),
       false},
      {"platform other",
       Event(EventKind::AppSessionStarted, {Scope::app()}).fact("platform", "other"), true},
  };
  // EXPECT lets the loop go on after a mismatch, and the row name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.event.is_valid(), c.valid) << c.name;
}

TEST(Registry, VersionTextsAndFrontendKinds) {
  EXPECT_TRUE(valid_version("0.1.8"));
  EXPECT_TRUE(valid_version(std::string(64, '9')));
  EXPECT_FALSE(valid_version(std::string(65, '9')));
  EXPECT_FALSE(valid_version(""));
  EXPECT_FALSE(valid_version("1_0"));
  // An app scope does not make a kind a frontend one: the table above accepts McpOperation and
  // AppSessionStarted with that scope, yet both are false here.
  EXPECT_TRUE(frontend_kind(EventKind::AppUiReady));
  EXPECT_TRUE(frontend_kind(EventKind::FrontendError));
  EXPECT_FALSE(frontend_kind(EventKind::McpOperation));
  EXPECT_FALSE(frontend_kind(EventKind::AppSessionStarted));
  // The document itself: looked up by kind word, frames in their order.
  const json::Value& doc = event_registry();
  // A missing key must stop the test here, because the next line dereferences the result.
  ASSERT_NE(doc.find("events"), nullptr);
  EXPECT_EQ(doc.find("events")->as_object().size(), kEventKindCount);
  EXPECT_EQ(*doc.find("frames"), json::Value(json::Array{"app_root", "ipc_boundary"}));
}

}  // namespace
}  // namespace harbrine
