// A creation is previewed, then applied once with the preview's token; its
// receipt answers every retry (in either mode and from get_creation_result)
// without creating anything twice, even when the reply was lost or the
// folder sync failed after the file was in place.
#include "mcp/creation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/native_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "mcp/creation_receipts.h"
#include "platform/fs.h"
#include "runtime/admission_gate.h"
#include "runtime/process_manager.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

namespace fs = std::filesystem;
using testing::data_of;
using testing::envelope_code;
using testing::kProjectA;
using testing::kProjectB;
using testing::ToolHost;

// The host's clock stands at this instant when a test begins, which is why a first preview expires
// at 10:05:00. The time bounds in the tables below are counted from it.
const std::string kNow = "2026-12-19T10:00:00Z";

// The values go in untouched, so a test can send blanks, a link or a trailing slash and see which
// of them survive into the store.
json::Value item(const std::string& name, const std::string& path,
                 const std::string& command = "npm run dev") {
  return json::Object{{"command", command}, {"name", name}, {"path", path}};
}

// Holds the arguments without mode or token. A preview and an apply built from one Request
// therefore carry the same key, time and content, which is what makes them one creation. Both
// builders work on a copy, so the Request can be sent again as a retry.
struct Request {
  std::string tool = "create_project";
  json::Value arguments;

  // Replaces a value that is already there, so a copied Request can be turned into a different one
  // under the same key. The returned reference allows chaining on a fresh Request.
  Request& set(std::string key, json::Value value) {
    arguments.put(std::move(key), std::move(value));
    return *this;
  }
  json::Value preview() const {
    json::Value a = arguments;
    a.put("mode", "preview");
    return a;
  }
  json::Value apply(const std::string& token) const {
    json::Value a = arguments;
    a.put("mode", "apply");
    a.put("preview_token", token);
    return a;
  }
};

// Each call draws a new request key, so two calls with the same name are two creations. To retry,
// reuse the returned object. An empty service list is left out of the arguments, not sent as an
// empty array.
Request create_project(const std::string& name, json::Array services = {}) {
  Request r;
  r.arguments = json::Object{{"request_key", new_uuid_v4()}, {"request_created_at", kNow}};
  r.set("name", name);
  if (!services.empty()) r.set("services", std::move(services));
  return r;
}

// The revision belongs to the request itself. Read it just before the call: a commit in between
// makes the preview fail with state-changed.
Request add_services(const std::string& project_id, const std::string& revision,
                     json::Array services) {
  Request r;
  r.tool = "add_services";
  r.arguments = json::Object{{"request_key", new_uuid_v4()},
                             {"request_created_at", kNow},
                             {"project_id", project_id},
                             {"expected_revision", revision},
                             {"services", std::move(services)}};
  return r;
}

// Gives each test its own host and three service folders, where link_dir is a symbolic link to
// app_dir. Two different path texts can thus name one directory.
class Creation : public ::testing::Test {
 protected:
  Creation() {
    fs::create_directories(app_dir);
    fs::create_directories(web_dir);
    fs::create_directory_symlink(app_dir, link_dir);
  }
  // Injected faults live outside the host, so one left over by a test that stopped early would
  // strike the next test's file operations.
  ~Creation() override { platform::clear_faults(); }

  json::Value preview(const Profile& p, const Request& r) {
    return t.dispatch(p, r.tool, r.preview());
  }
  json::Value apply(const Profile& p, const Request& r, const std::string& token) {
    return t.dispatch(p, r.tool, r.apply(token));
  }
  // A refusal carries no data object and yields an empty token. When the data is an object it must
  // hold preview_token, since the lookup is dereferenced without a check.
  static std::string token_of(const json::Value& envelope) {
    const json::Value& data = data_of(envelope);
    return data.is_object() ? data.find("preview_token")->as_string() : "";
  }
  OwnerState state() const { return snapshot_owner_state(*t.host.owner); }
  // Reads the file on disk and not the owner's memory, so a test can tell what was really written.
  std::string document() const { return testing::read_file(t.host.owner->path()); }

  // The host must stay declared ahead of the three paths, because members are initialised in
  // declaration order and the paths are built from its root. The constructor body runs after all
  // of them.
  ToolHost t;
  const std::string app_dir = (t.host.root / "app").string();
  const std::string web_dir = (t.host.root / "web").string();
  const std::string link_dir = (t.host.root / "link").string();
};

TEST_F(Creation, PreviewThenApplyThenEveryRetryIsTheReceipt) {
  const std::string revision = t.host.config_revision();
  // Names are trimmed, including the ideographic space U+3000 after "Shop", but path and command
  // are kept as sent. Both commands are alike and both paths lead to app_dir, which sets off the
  // warning on the second item.
  const Request r = create_project("  Shop\u3000", {item(" api ", link_dir + "/", "npm start  "),
                                                    item("web", app_dir, "npm start  ")});

  const json::Value previewed = preview(t.local, r);
  const json::Value& p = data_of(previewed);
  ASSERT_TRUE(p.is_object()) << json::write_compact(previewed);
  EXPECT_TRUE(p.find("project_id")->is_null());
  EXPECT_EQ(p.find("project_name")->as_string(), "Shop");
  EXPECT_EQ(json::write_compact(*p.find("service_names")), R"(["api","web"])");
  // The link and the directory are one place: the second item is warned of.
  EXPECT_EQ(json::write_compact(*p.find("warnings")),
            R"([{"code":"same-path-command","service_name":"web"}])");
  EXPECT_EQ(p.find("expires_at")->as_string(), "2026-12-19T10:05:00Z");
  EXPECT_EQ(p.find("expected_revision")->as_string(), revision);
  // A preview commits nothing: the flag says so and the store's revision stays where it was.
  EXPECT_FALSE(p.find("persisted")->as_bool());
  EXPECT_EQ(t.host.config_revision(), revision);

  // The same preview again, a little later: the same answer.
  t.clock.advance(std::chrono::seconds(299));
  // At 299 s the preview has one second left. The comparison includes expires_at, so asking again
  // neither issues a new token nor extends the five minutes.
  EXPECT_EQ(json::write_compact(data_of(preview(t.local, r))), json::write_compact(p));

  const json::Value applied = apply(t.local, r, token_of(previewed));
  const json::Value& result = data_of(applied);
  ASSERT_TRUE(result.is_object()) << json::write_compact(applied);
  // The whole creation is one commit: project, services, creator and receipt share a single step
  // of the revision. Revisions travel as decimal strings, hence the conversion both ways.
  const std::string committed = std::to_string(std::stoull(revision) + 1);
  EXPECT_EQ(result.find("commit_revision")->as_string(), committed);
  EXPECT_EQ(applied.find("config_revision")->as_string(), committed);
  EXPECT_FALSE(result.find("replayed")->as_bool());
  EXPECT_FALSE(result.find("started")->as_bool());
  EXPECT_EQ(result.find("project_name")->as_string(), "Shop");
  const json::Array& services = result.find("services")->as_array();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].find("name")->as_string(), "api");

  // What the store holds: the new project with its default action group,
  // the services as sent (the link, the trailing slash, the blanks), the
  // creator, the receipt.
  const OwnerState after = state();
  const std::string project_id = result.find("project_id")->as_string();
  const Project& project = after.config.projects.back();
  EXPECT_EQ(project.id, project_id);
  EXPECT_EQ(project.name, "Shop");
  EXPECT_EQ(project.description, "");
  ASSERT_EQ(project.action_groups.size(), 1u);
  EXPECT_EQ(project.action_groups[0].id, "default");
  EXPECT_EQ(project.action_groups[0].name, "Actions");
  ASSERT_EQ(after.config.services.size(), 2u);
  EXPECT_EQ(after.config.services[0].id, services[0].find("id")->as_string());
  EXPECT_EQ(after.config.services[0].name, "api");
  EXPECT_EQ(after.config.services[0].path, link_dir + "/");
  EXPECT_EQ(after.config.services[0].command, "npm start  ");
  EXPECT_FALSE(after.config.services[0].readiness.has_value());
  // The creator entry ties the new project to the connection that made it. Grants such as
  // extend_created_projects rest on this link.
  EXPECT_EQ(after.native.created_projects.at(project_id), t.local.connection_id);
  ASSERT_EQ(after.native.creation_receipts.size(), 1u);
  EXPECT_EQ(after.native.creation_receipts[0].find("request_created_at")->as_string(), kNow);
  const json::Value change = t.host.config_changes().back();
  EXPECT_EQ(change.find("origin")->as_string(), "mcp");
  EXPECT_EQ(change.find("revision")->as_string(), committed);
  EXPECT_TRUE(t.host.manager->admission().config_writes_settled());

  // Every retry is the receipt; nothing moves.
  json::Value replayed = result;
  // The receipt differs from the first answer in this one flag. The comparison uses the canonical
  // form, so the order in which members were built cannot cause a mismatch.
  replayed.put("replayed", true);
  const std::string want = json::write_canonical(replayed);
  EXPECT_EQ(json::write_canonical(data_of(apply(t.local, r, token_of(previewed)))), want);
  EXPECT_EQ(json::write_canonical(data_of(preview(t.local, r))), want);
  EXPECT_EQ(json::write_canonical(
                data_of(t.dispatch(t.local, "get_creation_result",
                                   json::Object{{"request_key", *r.arguments.find("request_key")},
                                                {"request_created_at", kNow}}))),
            want);
  // Three retries later the revision, the project count and the single receipt are unchanged, so a
  // replay is a pure read.
  EXPECT_EQ(t.host.config_revision(), committed);
  EXPECT_EQ(state().config.projects.size(), after.config.projects.size());
  EXPECT_TRUE(state().native.creation_receipts.size() == 1u);
}

// "TOKEN=a" becomes the longer "[redacted]": a description and a command
// made through the tools at their very limits grow past what the same tools
// may return. Each reply still fits its own schema: the text is cut at the
// last whole marker and flagged, and the lists still carry the service.
TEST_F(Creation, RedactedRecordsAtEveryLimitFitTheToolsOwnOutput) {
  // Each 8-character piece turns into the 11-character "[redacted] ". The 499 pieces grow from
  // 3,992 to 5,489 characters, and with the 8 others the description would reach 5,497 code
  // points, well past its limit of 4,000.
  std::string secrets;
  for (int i = 0; i < 499; ++i) secrets += "TOKEN=a ";
  // 2 + 3,992 + 6 = 4,000 code points, four of them two bytes long.
  const std::string description = "\u00fc " + secrets + "\u00fc\u00fc\u00fcabc";
  // The command starts exactly at its limit and would be 11,264 characters long once redacted. 744
  // whole markers with their blanks take 8,184; the 745th would end at 8,194, past 8,192, so it is
  // dropped whole.
  std::string command;
  for (int i = 0; i < 1024; ++i) command += "TOKEN=a ";  // 8,192
  Request r = create_project("Limits", {item("api", app_dir, command)});
  r.set("description", description);
  const json::Value previewed = preview(t.local, r);
  ASSERT_EQ(envelope_code(previewed), "") << json::write_compact(previewed);
  const json::Value applied = apply(t.local, r, token_of(previewed));
  ASSERT_EQ(envelope_code(applied), "") << json::write_compact(applied);
  const std::string project_id = data_of(applied).find("project_id")->as_string();
  const json::Value id_arg = json::Object{{"project_id", project_id}};

  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const json::Value project = t.call(t.local, "get_project", id_arg);
  ASSERT_EQ(envelope_code(project), "") << json::write_compact(project).substr(0, 300);
  // 2 + 363 × 11 = 3,995 code points: the 364th marker would end past 4,000.
  // (Compared as booleans: a failure would print some 8,000 characters.)
  EXPECT_TRUE(data_of(project).find("description")->as_string() ==
              "\u00fc " + repeat("[redacted] ", 363));
  EXPECT_TRUE(data_of(project).find("definition_redacted")->as_bool());

  const json::Value services = t.call(t.local, "list_services", id_arg);
  ASSERT_EQ(envelope_code(services), "") << json::write_compact(services).substr(0, 300);
  const json::Array& items = data_of(services).find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].find("command")->as_string() == repeat("[redacted] ", 744));  // 8,184
  EXPECT_TRUE(items[0].find("definition_redacted")->as_bool());

  // An edit through the tools to the same limit reads back the same way.
  std::string instance;
  {
    // The instance id is read under the service's lock. The braces release that lock before
    // update_service is called, so the tool does not run while this thread still holds it.
    auto service = t.host.service();
    auto lock = service->lock();
    instance = service->state().app_instance_id;
  }
  // Swapping the first letter keeps the length at 8,192 but leaves "xOKEN=a", which is not
  // redacted. Those 8 plain characters shift the markers so that the last one kept meets the limit
  // exactly, where the first command stopped 8 short.
  const std::string edited = "x" + command.substr(1);
  const json::Value updated = t.call(t.local, "update_service",
                                     json::Object{{"project_id", project_id},
                                                  {"service_id", items[0].find("id")->as_string()},
                                                  {"expected_app_instance_id", instance},
                                                  {"expected_revision", t.host.config_revision()},
                                                  {"changes", json::Object{{"command", edited}}}});
  ASSERT_EQ(envelope_code(updated), "") << json::write_compact(updated).substr(0, 300);
  const json::Value again = t.call(t.local, "list_services", id_arg);
  // 8 + 744 × 11 = 8,192: the last marker ends at the limit and stays.
  EXPECT_TRUE(data_of(again).find("items")->as_array()[0].find("command")->as_string() ==
              "xOKEN=a " + repeat("[redacted] ", 744));
}

TEST_F(Creation, AddServicesToAGrantedProject) {
  Grants grants;
  // The last flag is what lets add_services through: the reader in the refusal test below differs
  // from this grant only there and is turned away.
  grants.projects = {{kProjectA, true, false, false, true}};
  const Profile limited = t.pair(grants);
  const Request r = add_services(kProjectA, t.host.config_revision(), {item("worker", web_dir)});
  const json::Value previewed = preview(limited, r);
  ASSERT_EQ(envelope_code(previewed), "") << json::write_compact(previewed);
  EXPECT_EQ(data_of(previewed).find("project_id")->as_string(), kProjectA);
  EXPECT_EQ(data_of(previewed).find("project_name")->as_string(), "Web");
  const json::Value applied = apply(limited, r, token_of(previewed));
  ASSERT_EQ(envelope_code(applied), "") << json::write_compact(applied);
  EXPECT_EQ(state().config.services.back().project_id, kProjectA);
  // Adding services to a project does not make the connection its creator, so no creator entry
  // appears.
  EXPECT_TRUE(state().native.created_projects.empty());
}

// The refusals of both tools before anything is stored, by connection and
// argument.
TEST_F(Creation, RefusalsOfPreviewCalls) {
  Grants none;
  Grants creator;
  creator.create_projects = true;
  Grants metadata_only;
  metadata_only.projects = {{kProjectA, true, false, false, false}};
  const Profile plain = t.pair(none, "plain");
  const Profile create_only = t.pair(creator, "creator");
  const Profile reader = t.pair(metadata_only, "reader");
  const std::string rev = t.host.config_revision();
  const std::string missing = (t.host.root / "missing").string();

  // An empty code stands for a preview that succeeds. The profile is held by reference, so the
  // profiles above must outlive the table.
  struct Case {
    const char* name;
    const Profile& who;
    Request request;
    std::string code;
  };
  // Takes the request by value, so the changed time stays within the one case.
  const auto at = [](Request r, const std::string& when) {
    r.set("request_created_at", when);
    return r;
  };
  // The time cases sit on both edges. 300 s ahead passes and 301 s does not; exactly seven days
  // back passes, while 09:59:59.999 is cut to 09:59:59 and has expired. A connection that cannot
  // read "Api" gets no name-conflict for it, since that answer would tell it the project exists.
  // Four cases leave t.local with a live preview, so new successful ones must stay within the
  // bound of eight per connection.
  const std::vector<Case> cases = {
      {"no create_projects", plain, create_project("New"), "unauthorized"},
      {"an empty project with create_projects alone", create_only, create_project("New"), ""},
      {"services need extend_created_projects", create_only,
       create_project("New", {item("a", app_dir)}), "unauthorized"},
      {"a name of three spaces", t.local, create_project("   "), "invalid-argument"},
      {"a name with NUL", t.local, create_project(std::string("a\0b", 3)), "invalid-argument"},
      {"a readable project's name, trimmed", t.local, create_project(" Web "), "name-conflict"},
      {"the name in other case", t.local, create_project("web"), ""},
      {"a name the connection cannot see", create_only, create_project("Api"), ""},
      {"a duplicate allowed", t.local, create_project("Web").set("allow_duplicate_name", true), ""},
      {"a service refused", t.local, create_project("New", {item("a", missing)}),
       "invalid-argument"},
      {"300 s ahead", t.local, at(create_project("Later"), "2026-12-19T10:05:00Z"), ""},
      {"301 s ahead", t.local, at(create_project("Later"), "2026-12-19T10:05:01Z"),
       "invalid-argument"},
      {"seven days back", t.local, at(create_project("Old"), "2026-12-12T10:00:00Z"), ""},
      {"seven days and a second back", t.local,
       at(create_project("Old"), "2026-12-12T09:59:59.999Z"), "request-expired"},
      {"add to a project not granted", reader, add_services(kProjectB, rev, {item("a", app_dir)}),
       "not-found-or-not-authorized"},
      {"add without add_services", reader, add_services(kProjectA, rev, {item("a", app_dir)}),
       "unauthorized"},
      {"add to a missing project", t.local, add_services(new_uuid_v4(), rev, {item("a", app_dir)}),
       "not-found-or-not-authorized"},
      {"add at another revision", t.local, add_services(kProjectA, "0", {item("a", app_dir)}),
       "state-changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value envelope = preview(c.who, c.request);
    EXPECT_EQ(envelope_code(envelope), c.code) << json::write_compact(envelope);
  }
  // Neither the refused previews nor the successful ones have moved the revision.
  EXPECT_EQ(t.host.config_revision(), rev);
}

TEST_F(Creation, PreviewStoreBoundsAndExpiry) {
  std::vector<Request> held;
  std::vector<std::string> tokens;
  // Fills this connection's share exactly: eight live previews, each under its own key.
  for (int i = 0; i < 8; ++i) {
    held.push_back(create_project("P" + std::to_string(i)));
    tokens.push_back(token_of(preview(t.local, held.back())));
    ASSERT_FALSE(tokens.back().empty());
  }
  // A ninth is refused; a repeat of one of the eight is not.
  EXPECT_EQ(envelope_code(preview(t.local, create_project("P8"))), "capacity-exceeded");
  // A repeat is matched to its stored preview by key and content, so it is answered even while the
  // store is full.
  EXPECT_EQ(token_of(preview(t.local, held[3])), tokens[3]);
  // The same key with another name.
  Request other = held[0];
  // The key is still that of the first held preview but the content is not. The answer is
  // request-conflict and not capacity-exceeded, so the key match decides ahead of the bound.
  other.set("name", "Other");
  EXPECT_EQ(envelope_code(preview(t.local, other)), "request-conflict");

  // At 300 s the eight are gone: a repeat is a new preview with a new token.
  t.clock.advance(std::chrono::seconds(300));
  // The first test still got its old answer at 299 s; at 300 s the preview is gone. The lifetime
  // therefore excludes its last instant, and the new one runs from 10:05 to 10:10.
  const json::Value again = preview(t.local, held[0]);
  EXPECT_NE(token_of(again), tokens[0]);
  EXPECT_EQ(data_of(again).find("expires_at")->as_string(), "2026-12-19T10:10:00Z");
  // Only the first request was previewed again, so the second one's token has nothing behind it
  // any more.
  EXPECT_EQ(envelope_code(apply(t.local, held[1], tokens[1])), "preview-expired");
}

TEST_F(Creation, SixtyFiveAcrossConnections) {
  Grants creator;
  creator.create_projects = true;
  // Eight connections with eight previews each make 64, and none goes over its own share. The same
  // names recur across connections without conflict, because a preview stores no project.
  for (int c = 0; c < 8; ++c) {
    const Profile p = t.pair(creator, "c" + std::to_string(c));
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(envelope_code(preview(p, create_project("N" + std::to_string(i)))), "");
    }
  }
  // t.local holds no preview yet, so its own share cannot be the cause: this refusal comes from
  // the total over all connections.
  EXPECT_EQ(envelope_code(preview(t.local, create_project("65th"))), "capacity-exceeded");
}

TEST_F(Creation, ApplyRefusalsKeepThePreview) {
  const Request r = create_project("Shop");
  // The token has the right length but nothing was previewed. A missing preview and a wrong token
  // get the same code.
  EXPECT_EQ(envelope_code(apply(t.local, r, std::string(64, 'a'))), "preview-expired");
  const std::string token = token_of(preview(t.local, r));
  // Changes one character and keeps the length. The choice between 'a' and 'b' ensures that the
  // result differs whatever the token held there.
  std::string wrong = token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(envelope_code(apply(t.local, r, wrong)), "preview-expired");

  // A save from the page between preview and apply.
  t.edit([](AppConfig& config, Native&) { config.projects[0].description = "edited"; });
  // The preview remembers the revision it was made at, and the edit has moved the store on, so the
  // apply is refused although the edit touched another project.
  EXPECT_EQ(envelope_code(apply(t.local, r, token)), "state-changed");
  // The stale preview stays and is answered again, unchanged.
  EXPECT_EQ(token_of(preview(t.local, r)), token);
  // Asking for the preview again does not renew its revision, so the token stays unusable for as
  // long as that preview lives.
  EXPECT_EQ(envelope_code(apply(t.local, r, token)), "state-changed");

  // add_services: the new revision under the same key is another request.
  const Request a = add_services(kProjectA, t.host.config_revision(), {item("w", app_dir)});
  // This preview has to succeed first, for the conflict below arises only against a request
  // already held under the key. The edit that follows changes no field, yet it still commits a new
  // revision.
  ASSERT_EQ(envelope_code(preview(t.local, a)), "");
  t.edit([](AppConfig&, Native&) {});
  Request moved = a;
  moved.set("expected_revision", t.host.config_revision());
  EXPECT_EQ(envelope_code(preview(t.local, moved)), "request-conflict");
  // Refusing an apply leaves no write pending. Compare the failed rename further down, where the
  // same check is false.
  EXPECT_TRUE(t.host.manager->admission().config_writes_settled());
}

// The bridge hangs up while the file is written: nothing is replaced, and
// the same token applies on a retry.
TEST(CreationFaults, TheBridgeGoneBeforeTheRename) {
  // Declared ahead of the host, because the route's handler captures it by reference and must not
  // outlive it. The test flips it between calls to choose which of them loses its bridge.
  bool hang_up = false;
  ToolRoutes routes = default_tool_routes();
  // Wraps the real handler, so the hang-up falls after dispatch and before the creation starts.
  // This needs a host built from altered routes, so the test does not use the fixture.
  routes["create_project"].handler = [&](const ToolContext& c) {
    if (hang_up) {
      // From here on the bridge's end is closed, as if it had gone after
      // the dispatcher's own check.
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      ::close(pair[1]);
      // dup2 puts the orphaned end under the descriptor number the handler already holds, so the
      // code below sees a closed peer without being told. The duplicate stays open after pair[0]
      // is closed.
      EXPECT_GE(::dup2(pair[0], c.socket_fd), 0);
      ::close(pair[0]);
    }
    return handle_creation_tool(c);
  };
  ToolHost t(routes);
  const Request r = create_project("Shop");
  const std::string token =
      data_of(t.dispatch(t.local, r.tool, r.preview())).find("preview_token")->as_string();
  // Document, change list and folder listing are taken after the preview and before the failing
  // apply, so a difference later can only come from that apply.
  const std::string before = testing::read_file(t.host.owner->path());
  const size_t changes = t.host.config_changes().size();
  const fs::path folder = t.host.owner->path().parent_path();
  const std::vector<std::string> files = testing::names_in(folder);
  hang_up = true;
  EXPECT_EQ(envelope_code(t.dispatch(t.local, r.tool, r.apply(token))), "unavailable");
  EXPECT_EQ(testing::read_file(t.host.owner->path()), before);
  EXPECT_EQ(t.host.config_changes().size(), changes);
  EXPECT_TRUE(t.host.manager->admission().config_writes_settled());
  // No temporary file is left beside config.json.
  EXPECT_EQ(testing::names_in(folder), files);
  hang_up = false;
  // The refused apply did not use up the token: the preview is still held and the same call now
  // goes through.
  const json::Value retried = t.dispatch(t.local, r.tool, r.apply(token));
  EXPECT_EQ(envelope_code(retried), "") << json::write_compact(retried);
}

TEST_F(Creation, AFailedFolderSyncIsOutcomeUnknownAndTheRetryIsTheReceipt) {
  const Request r = create_project("Shop");
  const std::string token = token_of(preview(t.local, r));
  const std::string revision = t.host.config_revision();
  // The folder sync comes after the rename, so the new file is already visible when it fails.
  // Whether it would survive a crash is not known, which is why the answer is outcome-unknown and
  // not save-failed.
  platform::inject_fault(platform::FsOp::SyncFolder, EIO);
  const json::Value failed = apply(t.local, r, token);
  EXPECT_EQ(envelope_code(failed), "outcome-unknown");
  // The file is in place and the page is told.
  const std::string committed = std::to_string(std::stoull(revision) + 1);
  EXPECT_EQ(t.host.config_revision(), committed);
  EXPECT_EQ(t.host.config_changes().back().find("revision")->as_string(), committed);
  EXPECT_NE(document().find("\"Shop\""), std::string::npos);
  // The write remains unsettled although the file is in place, because its durability was never
  // confirmed.
  EXPECT_FALSE(t.host.manager->admission().config_writes_settled());

  // The receipt was written in the same file as the project, so the retry finds it and reports the
  // first commit. Without it a second "Shop" would be made.
  const json::Value retried = apply(t.local, r, token);
  ASSERT_EQ(envelope_code(retried), "") << json::write_compact(retried);
  EXPECT_TRUE(data_of(retried).find("replayed")->as_bool());
  EXPECT_EQ(data_of(retried).find("commit_revision")->as_string(), committed);
  EXPECT_EQ(t.host.config_revision(), committed);
}

TEST_F(Creation, AFailedRenameChangesNothing) {
  const Request r = create_project("Shop");
  const std::string token = token_of(preview(t.local, r));
  const std::string before = document();
  // This fault strikes before the new file takes the old one's place, so the outcome is known:
  // nothing was saved. It fires once, which lets the retry below rename normally.
  platform::inject_fault(platform::FsOp::Rename, EIO);
  EXPECT_EQ(envelope_code(apply(t.local, r, token)), "save-failed");
  EXPECT_EQ(document(), before);
  // Even with the document unchanged, a failed write marks the store unsettled until a later one
  // succeeds.
  EXPECT_FALSE(t.host.manager->admission().config_writes_settled());
  // The preview stays; the retry applies and the store is healthy again.
  EXPECT_EQ(envelope_code(apply(t.local, r, token)), "");
  EXPECT_TRUE(t.host.manager->admission().config_writes_settled());
}

// The records a receipt names are gone: the creation cannot be confirmed,
// and a connection that read the project only as its creator no longer
// reads it at all.
TEST_F(Creation, RetriesAfterTheCreatedRecordsWereDeleted) {
  Grants creator;
  creator.create_projects = true;
  // Needed as well as create_projects, because the project below is created together with a
  // service.
  creator.extend_created_projects = true;
  const Profile limited = t.pair(creator);
  const Request mine = create_project("Mine", {item("a", app_dir)});
  ASSERT_EQ(envelope_code(apply(limited, mine, token_of(preview(limited, mine)))), "");
  const Request local = create_project("Local");
  ASSERT_EQ(envelope_code(apply(t.local, local, token_of(preview(t.local, local)))), "");
  // The revision is read only now, since each of the two creations above has moved it and
  // add_services insists on the current one.
  const Request added = add_services(kProjectB, t.host.config_revision(), {item("b", app_dir)});
  const json::Value applied = apply(t.local, added, token_of(preview(t.local, added)));
  ASSERT_EQ(envelope_code(applied), "");

  const std::string added_id =
      data_of(applied).find("services")->as_array()[0].find("id")->as_string();
  // Removes both created projects by keeping only the two the host began with. From the third
  // creation just the added service goes; its project stays.
  t.edit([&](AppConfig& config, Native&) {
    std::erase_if(config.projects,
                  [](const Project& p) { return p.name != "Web" && p.name != "Api"; });
    std::erase_if(config.services, [&](const Service& s) { return s.id == added_id; });
  });
  // Same retry, two answers. The limited connection reached its project only as creator and is
  // turned away, while t.local may still read everything and learns that the receipt can no longer
  // be confirmed.
  EXPECT_EQ(envelope_code(preview(limited, mine)), "unauthorized");
  EXPECT_EQ(envelope_code(preview(t.local, local)), "outcome-unknown");
  // The project still exists here, so one missing service is enough to leave the creation
  // unconfirmed.
  EXPECT_EQ(envelope_code(preview(t.local, added)), "outcome-unknown");
}

TEST_F(Creation, GetCreationResultFindsOnlyThisConnectionsReceipts) {
  Grants creator;
  creator.create_projects = true;
  const Profile other = t.pair(creator);
  const Request r = create_project("Shop");
  ASSERT_EQ(envelope_code(apply(t.local, r, token_of(preview(t.local, r)))), "");
  const json::Value key = *r.arguments.find("request_key");
  // Reduces a lookup to its code, with an empty string when the receipt was found.
  const auto lookup = [&](const Profile& p, json::Value k, const std::string& at) {
    return envelope_code(t.dispatch(p, "get_creation_result",
                                    json::Object{{"request_key", k}, {"request_created_at", at}}));
  };
  EXPECT_EQ(lookup(t.local, key, kNow), "");
  // Another connection's receipt gives the same answer as a key nobody has used, so the reply does
  // not reveal that the key exists.
  EXPECT_EQ(lookup(other, key, kNow), "not-found");
  EXPECT_EQ(lookup(t.local, new_uuid_v4(), kNow), "not-found");
  // The same instant written otherwise is another request.
  EXPECT_EQ(lookup(t.local, key, "2026-12-19T11:00:00+01:00"), "request-conflict");
  // Another connection with the same key is not affected by this receipt.
  Request same_key = r;
  // Receipts are told apart by connection as well as key, so the same request is a new creation
  // here and not a replay.
  EXPECT_EQ(envelope_code(preview(other, same_key)), "");
}

// 256 receipts of one connection within seven days, seeded in a config.json
// written by hand: the 257th apply is refused until the oldest has aged out.
TEST_F(Creation, TheTwoHundredFiftySeventhReceipt) {
  // Receipts carry their creation time in whole seconds, while the clock counts milliseconds.
  const int64_t now = t.clock.wall_ms() / 1000;
  std::string receipts;
  // Each receipt gets its own key, so all 256 count. Only the first is near its end; the others
  // are 10 s old and outlast the test.
  for (int i = 0; i < 256; ++i) {
    // The oldest is 100 s from the end of its seven days.
    const int64_t created = i == 0 ? now - kReceiptLifeSeconds + 100 : now - 10;
    if (!receipts.empty()) receipts += ",";
    receipts += R"({"connection_id":")" + t.local.connection_id + R"(","created_at":)" +
                std::to_string(created) + R"(,"digest":")" + std::string(64, 'a') +
                R"(","request_created_at":")" + kNow + R"(","request_key":")" + new_uuid_v4() +
                R"(","result":{"commit_revision":"1","project_id":")" + kProjectA +
                R"(","project_name":"Web","replayed":false,"services":[],"started":false}})";
  }
  const std::string doc = R"({"_harbrine_native":{"schema_version":1,"store_epoch":")" +
                          t.host.store_epoch() + R"(","revision":"41","creation_receipts":[)" +
                          receipts + R"(],"created_projects":{}},"projects":[{"id":")" + kProjectA +
                          R"(","name":"Web"}],"services":[]})";
  const fs::path path = t.host.owner->path();
  // The lock on the old owner has to go before the file is replaced and opened anew. The
  // hand-written document keeps the host's store epoch and sets the revision to 41.
  t.host.owner->release_lock();
  testing::write_file(path, doc);
  auto reopened = open_config_owner_at(path, "test.harbrine");
  ASSERT_TRUE(reopened) << reopened.error().message;
  t.host.owner = std::shared_ptr<ConfigOwner>(std::move(reopened).value());
  ASSERT_EQ(state().native.creation_receipts.size(), 256u);

  const Request r = create_project("Shop");
  // The preview succeeds with 256 receipts in place, because only an apply adds one. The bound is
  // therefore met at the next call.
  const std::string token = token_of(preview(t.local, r));
  EXPECT_EQ(envelope_code(apply(t.local, r, token)), "capacity-exceeded");
  EXPECT_EQ(t.host.config_revision(), "41");
  EXPECT_TRUE(t.host.manager->admission().config_writes_settled());

  // The oldest receipt was 100 s short of its seven days, so 101 s puts it one second past them,
  // the first age at which it is dropped. The preview is 101 s old and well within its 300 s, so
  // the same token still works.
  t.clock.advance(std::chrono::seconds(101));
  const json::Value applied = apply(t.local, r, token);
  ASSERT_EQ(envelope_code(applied), "") << json::write_compact(applied);
  const OwnerState after = state();
  ASSERT_EQ(after.native.creation_receipts.size(), 256u);
  // The oldest went, the new one is last.
  EXPECT_EQ(after.native.creation_receipts.back().find("request_key")->as_string(),
            r.arguments.find("request_key")->as_string());
  // The receipt is dated by the moment of the apply, 101 s after the start, and not by the
  // request's own time, which is still kNow. Its seven days run from there.
  EXPECT_EQ(after.native.creation_receipts.back().find("created_at")->as_unsigned(),
            static_cast<uint64_t>(now + 101));
}

TEST(CreationReceipts, PruningKeepsTheOrderAndReceiptsDatedAhead) {
  const int64_t now = 1'000'000'000;
  const auto at = [](json::Value created) {
    return json::Value(json::Object{{"created_at", created}});
  };
  // Three entries survive: the one exactly at the age limit, the one dated ahead and the current
  // one. Dropped are the entry one second older, a text, a number too large for a signed 64-bit
  // value, the smallest such value, whose distance from now would overflow, and an object without
  // a date. The smallest value is written as a subtraction because its positive part does not fit
  // the type.
  std::vector<json::Value> receipts = {at(now - kReceiptLifeSeconds),
                                       at(now - kReceiptLifeSeconds - 1),
                                       at(now + 50),
                                       at(json::Value("soon")),
                                       at(json::Value(uint64_t{18446744073709551615u})),
                                       at(json::Value(int64_t{-9223372036854775807 - 1})),
                                       json::Object{},
                                       at(now)};
  prune_by_created_at(receipts, now);
  ASSERT_EQ(receipts.size(), 3u);
  // Checks the survivors by position, since pruning must not reorder them.
  EXPECT_EQ(receipts[0].find("created_at")->as_unsigned(),
            static_cast<uint64_t>(now - kReceiptLifeSeconds));
  EXPECT_EQ(receipts[1].find("created_at")->as_unsigned(), static_cast<uint64_t>(now + 50));
  EXPECT_EQ(receipts[2].find("created_at")->as_unsigned(), static_cast<uint64_t>(now));
}

TEST(CreationRequest, TheDigestIgnoresModeTokenAndDefaults) {
  const json::Value sparse = json::Object{
      {"mode", "preview"}, {"name", "Shop"}, {"request_created_at", kNow}, {"request_key", "k"}};
  // Spells out every default that the sparse form leaves away and adds another mode and a token.
  // Were one of these to reach the digest, an apply would not match its own preview.
  const json::Value full = json::Object{{"allow_duplicate_name", false},
                                        {"description", ""},
                                        {"mode", "apply"},
                                        {"name", "Shop"},
                                        {"preview_token", std::string(64, 'f')},
                                        {"request_created_at", kNow},
                                        {"request_key", "k"},
                                        {"services", json::Value::array()}};
  EXPECT_EQ(creation_request_digest("create_project", sparse),
            creation_request_digest("create_project", full));
  // The digest covers the time as text and not as an instant, so a retry has to repeat the
  // original spelling.
  json::Value later = sparse;
  later.put("request_created_at", "2026-12-19T11:00:00+01:00");  // the same instant
  EXPECT_NE(creation_request_digest("create_project", later),
            creation_request_digest("create_project", sparse));
  // The tool's name is part of the digest, so equal arguments sent to the other tool make another
  // request.
  EXPECT_NE(creation_request_digest("add_services", sparse),
            creation_request_digest("create_project", sparse));
}

TEST(CreationRequest, RequestTimeBounds) {
  const int64_t now = *parse_rfc3339(kNow) / 1000;
  // Gives the accepted time as seconds from now, or the error code, so one string comparison
  // covers both outcomes.
  const auto parsed = [&](const std::string& text) {
    auto r = parse_request_created_at(json::Object{{"request_created_at", text}}, now);
    return r.ok() ? std::to_string(r.value() - now) : r.error();
  };
  EXPECT_EQ(parsed("2026-12-19T10:05:00Z"), "300");
  // Fractions are cut off, not rounded: 300.999 s ahead counts as 300 and passes, whereas rounding
  // would give 301 and a refusal.
  EXPECT_EQ(parsed("2026-12-19T10:05:00.999Z"), "300");
  EXPECT_EQ(parsed("2026-12-19T10:05:01Z"), "invalid-argument");
  EXPECT_EQ(parsed("2026-12-12T10:00:00Z"), "-604800");
  EXPECT_EQ(parsed("2026-12-12T09:59:59Z"), "request-expired");
  // A blank in place of the T and a lower-case z are both accepted.
  EXPECT_EQ(parsed("2026-12-19 10:00:00z"), "0");
  EXPECT_EQ(parsed("2026-12-19T04:00:00-06:00"), "0");
  // A leap second counts as the second before it. From 23:59:59 to 10:00:00 the next day is ten
  // hours and one second, or 36,001 s.
  EXPECT_EQ(parsed("2026-12-18T23:59:60Z"), std::to_string(-(10 * 3600 + 1)));
  EXPECT_EQ(parsed("2026-02-30T10:00:00Z"), "invalid-argument");
  EXPECT_EQ(parsed("2026-12-19T10:00:00+24:00"), "invalid-argument");
  EXPECT_EQ(parsed("soon"), "invalid-argument");
  // A number gets the same code as a text that cannot be parsed.
  EXPECT_EQ(parse_request_created_at(json::Object{{"request_created_at", 5}}, now).error(),
            "invalid-argument");
}

}  // namespace
}  // namespace harbrine::mcp
