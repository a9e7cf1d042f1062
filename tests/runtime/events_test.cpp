// The web interface parses these payloads byte for byte, so each of the
// runtime's emitters has its event name, wrapper and member order pinned,
// including the empty maps and a service without a metrics sample.
#include "runtime/events.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/headless_app.h"

namespace harbrine {
namespace {

// Checks the exact JSON text each emitter hands to HeadlessApp, which records events for reading
// back. Payloads come either from ready-made JSON or from the small records defined here, whose
// to_json overloads share the records' namespace so that argument-dependent lookup can find them.
// The last tests cover a refused event name, which must leave no event behind, and in-process
// listeners, whose calls are checked after run_pending.
struct Sample {
  float cpu;
  uint64_t mem_bytes;
};
// Members are written in the order listed, so reordering them changes the text: Sample{12.5f,
// 4096} becomes {"cpu":12.5,"mem_bytes":4096}.
json::Value to_json(const Sample& s) {
  return json::Value(json::Object{{"cpu", json::Value(json::Float{s.cpu, {}})},
                                  {"mem_bytes", json::Value(s.mem_bytes)}});
}

struct Port {
  uint16_t port;
  std::string host;
};
json::Value to_json(const Port& p) {
  // Braces widen the 16-bit port to unsigned and would reject a narrowing conversion. The empty
  // Value for container prints as null, which keeps the key in the payload.
  return json::Value(json::Object{{"port", json::Value(unsigned{p.port})},
                                  {"host", json::Value(p.host)},
                                  {"container", json::Value()}});
}

struct ActionRunRecord {
  std::string action_id;
  bool running;
};
json::Value to_json(const ActionRunRecord& r) {
  return json::Value(json::Object{{"action_id", json::Value(r.action_id)},
                                  {"running", json::Value(r.running)},
                                  {"exit_code", json::Value()}});
}

// Returns the payload of the one event expected. With no event it fails the test and returns an
// empty string, so events[0] is never read out of range.
std::string only_payload(const HeadlessApp& app, std::string_view name) {
  auto events = app.events();
  EXPECT_EQ(events.size(), 1u);
  if (events.empty()) return {};
  EXPECT_EQ(events[0].name, name);
  return events[0].payload;
}

TEST(Emitters, JsonPayloadsKeepTheirBuildersOrder) {
  struct Case {
    const char* event;
    std::function<Status(AppHandle&)> emit;
    const char* payload;
  };
  // Mixes a string, a number and a null, so the status is shown to pass through without a wrapper,
  // unlike metrics and ports.
  json::Value status(json::Object{{"service_id", "api"}, {"generation", 7}, {"failure", nullptr}});
  const std::vector<Case> cases = {
      {"service-status", [&](AppHandle& a) { return emit_service_status_event(a, status); },
       R"({"service_id":"api","generation":7,"failure":null})"},
      {"service-metrics", [](AppHandle& a) { return emit_service_metrics(a, json::Object{}); },
       R"({"metrics":{}})"},
      {"service-metrics",
       [](AppHandle& a) {
         // "web" stands before "api" on purpose: the expected text keeps this order, so an emitter
         // that sorted its keys would fail.
         return emit_service_metrics(a, json::Object{{"web", nullptr}, {"api", 1}});
       },
       R"({"metrics":{"web":null,"api":1}})"},
      {"service-ports",
       [](AppHandle& a) { return emit_service_ports(a, "service-ports", json::Object{}); },
       R"({"ports":{}})"},
      {"action-run",
       [](AppHandle& a) {
         return emit_action_run(
             a, json::Value(
                    json::Object{{"action_id", "a1"}, {"running", true}, {"exit_code", nullptr}}));
       },
       R"({"action_id":"a1","running":true,"exit_code":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A fresh app for each case, since only_payload demands exactly one recorded event.
    HeadlessApp app;
    ASSERT_TRUE(c.emit(app).ok());
    EXPECT_EQ(only_payload(app, c.event), c.payload);
  }
}

TEST(Emitters, RecordsWithToJsonBuildThePayload) {
  HeadlessApp app;
  // std::map iterates by key, so api precedes db in the text. The nullopt must come out as
  // "db":null, not as a dropped key.
  std::map<std::string, std::optional<Sample>> metrics{{"api", Sample{12.5f, 4096}},
                                                       {"db", std::nullopt}};
  ASSERT_TRUE(emit_service_metrics(app, metrics).ok());
  // Two ports show the separator and the order within a list; the empty vector must print as []
  // rather than null.
  std::map<std::string, std::vector<Port>> ports{{"api", {{3000, "127.0.0.1"}, {3001, "::1"}}},
                                                 {"db", {}}};
  ASSERT_TRUE(emit_service_ports(app, "service-ports", ports).ok());
  ASSERT_TRUE(emit_action_run(app, ActionRunRecord{"build", false}).ok());

  auto events = app.events();
  // Fatal, because the checks below index three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, R"({"metrics":{"api":{"cpu":12.5,"mem_bytes":4096},"db":null}})");
  EXPECT_EQ(events[1].payload,
            R"({"ports":{"api":[{"port":3000,"host":"127.0.0.1","container":null},)"
            R"({"port":3001,"host":"::1","container":null}],"db":[]}})");
  EXPECT_EQ(events[2].name, "action-run");
  EXPECT_EQ(events[2].payload, R"({"action_id":"build","running":false,"exit_code":null})");
}

TEST(Emitters, ErrorsAreReturnedBeforeAnythingIsSent) {
  HeadlessApp app;
  // The space makes the name invalid. The count of zero below shows that the refusal came before
  // anything was recorded.
  Status bad = emit_service_ports(app, "service ports", json::Object{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kInvalidEventName);
  EXPECT_EQ(app.event_count(), 0u);
}

TEST(Emitters, InProcessListenersGetTheSameEvent) {
  HeadlessApp app;
  std::vector<std::string> heard;
  app.listen("service-status",
             [&](std::string_view, const std::string& payload) { heard.push_back(payload); });
  ASSERT_TRUE(emit_service_status_event(app, json::Value(json::Object{{"service_id", "x"}})).ok());
  // Runs the queued work before heard is read; the comparison then requires exactly one call, with
  // the same text that a recorded event would carry.
  app.run_pending();
  EXPECT_EQ(heard, std::vector<std::string>{R"({"service_id":"x"})"});
}

}  // namespace
}  // namespace harbrine
