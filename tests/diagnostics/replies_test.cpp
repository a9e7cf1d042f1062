// The diagnostics commands answer the page with these exact shapes and
// words; the page reads them by key, so key order, nulls and the labels are
// pinned here.
#include <gtest/gtest.h>

#include "diagnostics/commands.h"
#include "diagnostics/support/test_diagnostics.h"
#include "support/support.h"

namespace harbrine {
namespace {

// Compares serialized replies with whole literal strings, first from hand-filled values, then
// drives the commands through a diagnostics handle, once with a test recorder and once with a
// journal folder. In those last two tests the order of calls matters, since each step leaves state
// for the next: an event is recorded before scopes are listed, a snapshot is prepared before it is
// read or discarded, and recording is switched off before the journal is cleared.
TEST(Replies, ErrorWordsInCodeOrder) {
  // The array index is the numeric error code, so code 2 must give "unavailable_scope". Reordering
  // the enumerators breaks this even if each word still exists.
  const char* words[] = {"disabled",          "degraded",          "unavailable_scope",
                         "unavailable_range", "invalid_selection", "snapshot_exists",
                         "too_large"};
  for (uint8_t code = 0; code < 7; ++code) {
    json::Value v = diagnostics_error_code(static_cast<DiagnosticsError>(code));
    EXPECT_EQ(json::write_compact(v), std::string("\"") + words[code] + "\"");
  }
}

TEST(Replies, StatusShapeAndFallback) {
  DiagnosticsStatus s;
  s.enabled = true;
  s.healthy = true;
  s.health = "healthy";
  // Deliberately not the sum of the pools below, which is 262144: the serializer must print the
  // stored figure, not add one up.
  s.persisted_bytes = 4096;
  s.pools = {{"failure", 0},     {"incident", 0}, {"metadata", 65536},
             {"normal", 196608}, {"snapshot", 0}, {"staging", 0}};
  s.dropped = 2;
  s.invalid = 1;
  s.retained_from = 10;
  s.retained_to = 20;
  s.incident = "none";
  s.interval = "active";
  s.replacement_policy = std::string(kReplacementPolicy);
  s.last_resumed_at = 5;
  EXPECT_EQ(
      serialize_status(s),
      R"({"enabled":true,"healthy":true,"health":"healthy","persisted_bytes":4096,)"
      R"("pools":{"failure":0,"incident":0,"metadata":65536,"normal":196608,"snapshot":0,"staging":0},)"
      R"("dropped":2,"invalid":1,"retained_from":10,"retained_to":20,"incident":"none",)"
      R"("snapshot_id":null,"interval":"active",)"
      R"("replacement_policy":"latest_unclean_session; interrupted_replacement_is_incomplete",)"
      R"("last_paused_at":null,"last_resumed_at":5,"last_cleared_at":null})");

  // The fallback has only the shared record to draw on. The drop count and the enabled flag come
  // through from it, while unknown times become null and unknown words become empty strings.
  auto shared = make_diagnostics_shared();
  shared->dropped = 7;
  shared->enabled = false;
  EXPECT_EQ(serialize_status(fallback_status(*shared)),
            R"({"enabled":false,"healthy":false,"health":"unavailable_writer","persisted_bytes":0,)"
            R"("pools":{},"dropped":7,"invalid":0,"retained_from":null,"retained_to":null,)"
            R"("incident":"","snapshot_id":null,"interval":"","replacement_policy":"",)"
            R"("last_paused_at":null,"last_resumed_at":null,"last_cleared_at":null})");
}

TEST(Replies, ScopeRowsAndPreparedSnapshots) {
  // A missing label is written as null, so the key stays present, and the runs keep their given
  // order.
  ScopeEntry row{Scope(ScopeKind::Service, "api"), {"r1-0", "r2-0"}, std::nullopt};
  EXPECT_EQ(serialize_scope_entries({row}),
            R"([{"scope":{"kind":"service","id":"api"},"runs":["r1-0","r2-0"],"label":null}])");
  // The payload goes out as an array of byte values, not as nested JSON or a string: its seven
  // characters start with { as 123 and end with } as 125.
  PreparedSnapshot p{"r9-1", "{\"v\":1}", SnapshotSummary{3, true, 100, 200, 4}};
  EXPECT_EQ(serialize_prepared_snapshot(p),
            R"({"id":"r9-1","bytes":[123,34,118,34,58,49,125],)"
            R"("summary":{"count":3,"truncated":true,"from":100,"to":200,"omissions":4}})");
}

TEST(Replies, CommandsThroughTheWriter) {
  TestDiagnostics d = start_test_diagnostics();
  record_event(d.handle, Event(EventKind::AppUiReady, {Scope::app()}).with_run("r1-1"));
  // The scope rows read below depend on this event, so the test stops here if it has not arrived
  // within five seconds.
  ASSERT_TRUE(d.recorded->wait_for(1, std::chrono::seconds(5)));
  DiagnosticsStatus s = diagnostics_status_reply(d.handle);
  EXPECT_TRUE(s.healthy);
  auto rows = diagnostics_scopes(d.handle, nullptr);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].runs, std::vector<std::string>{"r1-1"});
  EXPECT_TRUE(diagnostics_set_enabled(d.handle, false).ok());
  EXPECT_FALSE(d.handle.shared().enabled.load());
  auto fe = diagnostics_frontend_event(d.handle, R"({"event":"app.ui_ready"})");
  ASSERT_FALSE(fe.ok());
  EXPECT_EQ(fe.error(), DiagnosticsError::Disabled);
  // Switching recording off does not block reads: an unknown snapshot id still gets
  // UnavailableRange, not Disabled. Clearing works in that state too.
  EXPECT_EQ(diagnostics_read_snapshot(d.handle, "r1").error(), DiagnosticsError::UnavailableRange);
  EXPECT_TRUE(diagnostics_clear(d.handle).ok());
  EXPECT_EQ(d.recorded->events().size(), 0u);
}

// The eight commands called directly, on a real journal folder with its
// writer thread, as the command surface calls them.
TEST(Replies, TheEightCommandsOnARealJournal) {
  // Declared before the diagnostics handle, so the folder object is destroyed after it.
  testing::TempDir dir;
  Diagnostics d = start_diagnostics(dir / "diagnostics-v1", "0.1.8");
  Event failed(EventKind::ServiceOperation, service_scopes("web", "api"));
  failed.with_severity(Severity::Error).with_outcome(Outcome::Failed).with_run("r5-5");
  failed.fact("kind", "start").fact("ownership", "owned").fact("exit_code", -1);
  record_event(d, failed);

  const std::string status = serialize_status(diagnostics_status_reply(d));
  EXPECT_NE(status.find(R"("enabled":true,"healthy":true,"health":"healthy",)"), std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("incident":"none","snapshot_id":null,"interval":"active",)"),
            std::string::npos)
      << status;

  // Only the service has an entry, so the project row gets a null label, while the app row is
  // labelled without one. Run r5-5 appears under web and api, the two scopes its event carries,
  // and not under app.
  ScopeNames names;
  names.services.emplace("api", "API");
  auto rows = diagnostics_scopes(d, &names);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(serialize_scope_entries(*rows),
            R"([{"scope":{"kind":"app","id":"app"},"runs":[],"label":"Harbrine"},)"
            R"({"scope":{"kind":"project","id":"web"},"runs":["r5-5"],"label":null},)"
            R"({"scope":{"kind":"service","id":"api"},"runs":["r5-5"],"label":"API"}])");

  Selection selection;
  selection.scope = Scope(ScopeKind::Service, "api");
  auto prepared = diagnostics_prepare_snapshot(d, selection);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->summary.count, 1u);
  EXPECT_EQ(prepared->payload.find("api"), std::string::npos);  // pseudonyms only
  // One snapshot is held at a time, so even the same selection is refused until the first is
  // discarded.
  EXPECT_EQ(diagnostics_prepare_snapshot(d, selection).error(), DiagnosticsError::SnapshotExists);
  auto read = diagnostics_read_snapshot(d, prepared->id);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(serialize_prepared_snapshot(*read), serialize_prepared_snapshot(*prepared));
  // Ids are compared with case. A discard under the altered id must also leave the held snapshot
  // alone, which the successful discard under the real id then proves.
  std::string other_case = prepared->id;
  other_case[0] = 'R';
  EXPECT_EQ(diagnostics_read_snapshot(d, other_case).error(), DiagnosticsError::UnavailableRange);
  EXPECT_EQ(diagnostics_discard_snapshot(d, other_case).error(),
            DiagnosticsError::UnavailableRange);
  EXPECT_TRUE(diagnostics_discard_snapshot(d, prepared->id).ok());

  EXPECT_TRUE(diagnostics_frontend_event(d, R"({"event":"app.ui_ready"})").ok());
  // A well-formed event of a kind the page may not report is refused while recording is still on,
  // so the cause is the kind and not the switch.
  EXPECT_EQ(diagnostics_frontend_event(d, R"({"event":"mcp.operation"})").error(),
            DiagnosticsError::InvalidSelection);
  EXPECT_TRUE(diagnostics_set_enabled(d, false).ok());
  EXPECT_EQ(diagnostics_frontend_event(d, R"({"event":"app.ui_ready"})").error(),
            DiagnosticsError::Disabled);
  EXPECT_TRUE(diagnostics_clear(d).ok());
  // Clearing does not turn recording back on, and it keeps the pause time next to the new clear
  // time.
  const DiagnosticsStatus cleared = diagnostics_status_reply(d);
  EXPECT_FALSE(cleared.enabled);
  EXPECT_EQ(cleared.interval, "cleared");
  EXPECT_EQ(cleared.retained_from, std::nullopt);
  EXPECT_TRUE(cleared.last_paused_at && cleared.last_cleared_at);
  // Nothing retained and recording off.
  EXPECT_EQ(diagnostics_prepare_snapshot(d, selection).error(), DiagnosticsError::Disabled);

  (void)request_diagnostics(d, ShutdownCommand{}, kShutdownDeadline);
  EXPECT_TRUE(wait_for_writer_end(d, std::chrono::seconds(5)));
  // Asked only after the writer has ended, so no live thread can answer. A raw request then yields
  // Degraded, whereas the status command below still returns a status, marked
  // "unavailable_writer".
  EXPECT_EQ(std::get<DiagnosticsError>(request_diagnostics(d, StatusCommand{}, kStatusDeadline)),
            DiagnosticsError::Degraded);
  EXPECT_EQ(diagnostics_status_reply(d).health, "unavailable_writer");
}

}  // namespace
}  // namespace harbrine
