/*
 * Runs the connection commands (pair, edit, revoke, enable, the local connection and the
 * configuration text) against a test host with real files on disk. The fixture opens the host and
 * enables the service first, so a test that needs it disabled turns it off itself. The checks
 * compare the registry in memory, registry.json and the profiles on disk, and the config revision
 * with its change events. Failures come from injected file system faults, altered bridge files, a
 * corrupt configuration and an update being finalized; the tests then look at what was left
 * behind. The last test uses a host that was not opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "core/hex.h"
#include "core/sha256.h"
#include "mcp/commands.h"
#include "mcp/protocol/private_files.h"
#include "mcp/service.h"
#include "mcp_host.h"
#include "platform/fs.h"

namespace harbrine::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::McpHost;
using testing::read_file;

// Whatever is in the folder besides the two fixed files counts as a profile, so a stray temporary
// file would also fail the checks for emptiness. Directory order is unspecified; callers use only
// the size.
std::vector<std::string> profiles_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "registry.json" && name != "endpoint.json") out.push_back(name);
  }
  return out;
}

// The id is not checked here, so a test can pass an unknown or malformed one such as "web" to
// reach a refusal. The flags without a parameter keep their defaults.
Grants project_grant(const char* id, bool metadata = true, bool runtime = false) {
  Grants g;
  Grant p;
  p.project_id = id;
  p.metadata = metadata;
  p.runtime = runtime;
  g.projects.push_back(p);
  return g;
}

// Each test gets a fresh host, so revisions, events and files of one test cannot leak into
// another.
class Pairing : public ::testing::Test {
 protected:
  // The host is a member and is built before SetUp runs, so a derived fixture has to hand over its
  // options here.
  explicit Pairing(testing::HostOptions options = {}) : host(options) {}
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a host that is
    // half open.
    ASSERT_TRUE(host.open());
    // This has to succeed on a host with a corrupt configuration too, since PairingInRecovery uses
    // the same SetUp.
    ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  }
  // "(ok)" stands in for success, so an unexpected success shows up as a plain text mismatch. It
  // takes only JSON results; mcp_local_configuration returns text, so its callers spell out the
  // same expression.
  std::string error_of(const Result<json::Value>& r) { return r.ok() ? "(ok)" : r.error(); }

  McpHost host;
};

TEST_F(Pairing, WritesTheProfileThenTheRegistryAndAnnouncesOneRevision) {
  const std::string revision = host.config_revision();
  // Drops the events from setting up, so that the single change counted below belongs to the
  // pairing.
  host.app->clear_events();
  // The spaces and the tab around the label are there to be trimmed; the stored label is checked
  // further down.
  auto paired = mcp_pair(*host.app, "  Codex on the laptop \t", project_grant(testing::kProjectA));
  ASSERT_TRUE(paired.ok()) << paired.error();
  // Revisions are decimal strings, hence the trip through a number to add one.
  EXPECT_EQ(host.config_revision(), std::to_string(std::stoull(revision) + 1));
  auto changes = host.config_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(json::write_compact(changes[0]), "{\"store_epoch\":\"" + host.store_epoch() +
                                                 "\",\"revision\":\"" + host.config_revision() +
                                                 "\",\"origin\":\"native\",\"ui_write_id\":null}");

  const std::string id = paired->find("id")->as_string();
  const std::string path = host.mcp_dir + "/" + id + ".json";
  auto profile = read_private<Profile>(path);
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ(profile->connection_id, id);
  EXPECT_EQ(profile->identity, "com.norvate.harbrine");
  EXPECT_EQ(profile->descriptor, host.mcp_dir + "/endpoint.json");
  // Serializing the parsed profile again must give the same bytes, so the file holds nothing that
  // the parser would drop.
  EXPECT_EQ(read_file(path), serialize(*profile));

  auto loaded = parse_registry(read_file(host.mcp_dir + "/registry.json"));
  ASSERT_TRUE(loaded.ok());
  // After a commit the file and the memory hold the same registry.
  EXPECT_EQ(*loaded, host.registry_in_memory());
  ASSERT_EQ(loaded->connections.size(), 1u);
  const Connection& c = loaded->connections[0];
  EXPECT_EQ(c.label, "Codex on the laptop");
  // The registry keeps the hex SHA-256 of the token, while the profile holds the token itself. The
  // search through registry.json further down confirms that the plain token does not appear there.
  EXPECT_EQ(c.token_hash, to_hex(sha256(profile->token)));
  EXPECT_EQ(c.store_epoch, profile->store_epoch);
  EXPECT_EQ(c.store_epoch, host.store_epoch());
  // The count starts at 0 on pairing and goes up with each edit, as EditAndRevoke shows.
  EXPECT_EQ(c.permission_revision, 0u);
  EXPECT_FALSE(c.trusted_local);
  // regex_match needs the whole string to fit, so fractions of a second or a numeric offset in
  // place of Z would fail.
  EXPECT_TRUE(std::regex_match(c.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(c.grants, project_grant(testing::kProjectA));
  EXPECT_EQ(read_file(host.mcp_dir + "/registry.json").find(profile->token), std::string::npos);

  auto text = client_config_snippet(host.bin_dir + "/harbrine-mcp", path, ClientKind::Codex);
  EXPECT_EQ(paired->find("configuration")->as_string(), text.value());
  // The wait comes before the read so that the pair event has time to arrive; back() is only valid
  // on a list that is not empty.
  ASSERT_TRUE(host.diagnostics.recorded->wait_for(2, 5s));
  EXPECT_EQ(host.mcp_events().back(), (std::pair<std::string, bool>{"pair", true}));
}

TEST_F(Pairing, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    // This is a std::string because the case with a NUL gives its length of 3. As a C string it
    // would end after "a" and be an acceptable label.
    std::string label;
    Grants grants;
    std::string error;
  } cases[] = {
      {"blank label", "   ", {}, "invalid-argument"},
      {"no-break spaces only", "\u00a0\u00a0", {}, "invalid-argument"},
      {"81 characters", std::string(80, 'x') + "\u00e9", {}, "invalid-argument"},
      {"a NUL", std::string("a\0b", 3), {}, "invalid-argument"},
      {"unknown project", "ok", project_grant("00000000-0000-4000-8000-000000000001"),
       "invalid-argument"},
      {"runtime without metadata", "ok", project_grant(testing::kProjectA, false, true),
       "invalid-argument"},
  };
  // Taken before the loop, so the check after it covers all six refusals at once.
  const std::string revision = host.config_revision();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(mcp_pair(*host.app, c.label, c.grants)), c.error) << c.name;
  }
  // 79 letters and one é make 80 characters but 81 bytes in UTF-8. It is accepted while 80 letters
  // and an é are not, so the limit counts characters, not bytes.
  EXPECT_TRUE(mcp_pair(*host.app, std::string(79, 'x') + "\u00e9", {}).ok());
  // The one step belongs to the accepted label; a refusal that had reached the config write would
  // make it more.
  EXPECT_EQ(host.config_revision(), std::to_string(std::stoull(revision) + 1));

  // Disabled: the label is still checked first, the grants never.
  ASSERT_TRUE(mcp_enable(*host.app, false).ok());
  EXPECT_EQ(error_of(mcp_pair(*host.app, " ", {})), "invalid-argument");
  // "web" is no project id, so a check of the grants would have answered "invalid-argument"
  // instead.
  EXPECT_EQ(error_of(mcp_pair(*host.app, "ok", project_grant("web"))), "unavailable");
}

// The local connection does not use up one of the eight places: seven pairings, the local one and
// an eighth pairing all succeed.
TEST_F(Pairing, EightOrdinaryConnectionsAndTheLocalOne) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(mcp_pair(*host.app, "c" + std::to_string(i), {}).ok());
  ASSERT_TRUE(mcp_local_configuration(*host.app, ClientKind::Codex).ok());
  EXPECT_TRUE(mcp_pair(*host.app, "eighth", {}).ok());
  // The grant is invalid as well, so this answer shows that the capacity is checked before the
  // grants.
  EXPECT_EQ(error_of(mcp_pair(*host.app, "ninth", project_grant("web"))), "capacity-exceeded");
  EXPECT_EQ(host.registry_in_memory().connections.size(), 9u);
}

TEST_F(Pairing, AFailedRegistryWriteRemovesTheProfile) {
  const Registry before = host.registry_in_memory();
  const std::string revision = host.config_revision();
  // The commit writes config.json, then the profile, then the registry.
  platform::inject_fault(platform::FsOp::Write, EIO, /*skip=*/2);
  // Two writes pass and the third fails, so the profile is already on disk when the registry write
  // goes wrong and mcp_pair has to take it away again.
  auto paired = mcp_pair(*host.app, "doomed", {});
  // Cleared before the checks, so that a fault left over cannot hit a later file operation.
  platform::clear_faults();
  EXPECT_EQ(error_of(paired), "save-failed");
  EXPECT_TRUE(profiles_in(host.mcp_dir).empty());
  EXPECT_EQ(host.registry_in_memory(), before);
  // config.json is written first and is not rolled back, so the revision moves on by one even
  // though the pairing failed.
  EXPECT_EQ(host.config_revision(), std::to_string(std::stoull(revision) + 1));

  // Now the third folder sync fails instead of the third write. The caller gets a different error,
  // as a failed sync leaves open what reached the disk, but the profile and the registry entry are
  // undone all the same.
  platform::inject_fault(platform::FsOp::SyncFolder, EIO, /*skip=*/2);
  EXPECT_EQ(error_of(mcp_pair(*host.app, "doomed", {})), "outcome-unknown");
  platform::clear_faults();
  EXPECT_TRUE(profiles_in(host.mcp_dir).empty());
  EXPECT_EQ(host.registry_in_memory(), before);
}

// Each case expects the config commit to have happened, with one revision step and one event, and
// yet no connection or profile to remain.
TEST_F(Pairing, AnUnusableBridgeIsFoundAfterTheCommit) {
  const std::string bridge = host.bin_dir + "/harbrine-mcp";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view error;
  } cases[] = {
      {"missing", [&] { fs::remove(bridge); }, kHelperMissing},
      {"a link",
       [&] {
         // The target is a proper executable, so it is the link itself that is refused, and it is
         // reported as missing rather than unusable.
         testing::write_file(bridge + ".real", "#!/bin/sh\n");
         ::chmod((bridge + ".real").c_str(), 0755);
         ::symlink((bridge + ".real").c_str(), bridge.c_str());
       },
       kHelperMissing},
      {"not executable", [&] { testing::write_file(bridge, "x"), ::chmod(bridge.c_str(), 0644); },
       kHelperUnusable},
      {"another owner",
       [&] {
         testing::write_file(bridge, "x");
         ::chmod(bridge.c_str(), 0755);
         // Giving a file to another user needs privileges on Linux, so the result is asserted. The
         // assertion returns from this lambda only; the checks in the loop below still run.
         ASSERT_EQ(
             ::chown(bridge.c_str(), testing::unprivileged_uid(), testing::unprivileged_gid()), 0);
       },
       kHelperUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link removes only the link, and removing nothing is no error, so each case starts
    // without a bridge whatever the case before left.
    fs::remove(bridge);
    c.arrange();
    const std::string revision = host.config_revision();
    // Events are not cleared between cases, so the growth is measured instead of the total.
    const size_t changes = host.config_changes().size();
    EXPECT_EQ(error_of(mcp_pair(*host.app, "x", {})), c.error);
    EXPECT_EQ(host.config_revision(), std::to_string(std::stoull(revision) + 1));
    EXPECT_EQ(host.config_changes().size(), changes + 1);
    // Called after the revision and event checks, so that nothing it commits can disturb their
    // count of one.
    auto local = mcp_local_configuration(*host.app, ClientKind::Codex);
    EXPECT_EQ(local.ok() ? "(ok)" : local.error(), c.error);
    EXPECT_TRUE(host.registry_in_memory().connections.empty());
    EXPECT_TRUE(profiles_in(host.mcp_dir).empty());
  }
  // The running executable gone (a replaced binary): "unavailable".
  fs::remove(bridge);
  testing::write_file(bridge, "x");
  ::chmod(bridge.c_str(), 0755);
  // The bridge has just been made usable again, which leaves the missing executable as the only
  // reason for the refusal.
  fs::remove(host.executable);
  EXPECT_EQ(error_of(mcp_pair(*host.app, "x", {})), "unavailable");
}

class PairingInRecovery : public Pairing {
 protected:
  PairingInRecovery() : Pairing({.corrupt_config = true}) {}
};

TEST_F(PairingInRecovery, WaitsForTheReplacementOfTheQuarantinedConfiguration) {
  EXPECT_EQ(error_of(mcp_pair(*host.app, "x", {})), "config-recovery-required");
  auto local = mcp_local_configuration(*host.app, ClientKind::Codex);
  EXPECT_EQ(local.ok() ? "(ok)" : local.error(), "config-recovery-required");
  EXPECT_TRUE(host.registry_in_memory().connections.empty());
  // No events were cleared in this test, so this also covers the mcp_enable call in SetUp.
  EXPECT_TRUE(host.config_changes().empty());
}

TEST_F(Pairing, EditAndRevoke) {
  const Profile profile = host.pair("Editable");
  const std::string id = profile.connection_id;
  const Grants grants = project_grant(testing::kProjectB);
  auto edited = mcp_edit(*host.app, id, grants);
  ASSERT_TRUE(edited.ok()) << edited.error();
  ASSERT_TRUE(mcp_edit(*host.app, id, grants).ok());
  // Saving the same grants a second time counts as an edit too: 0 at pairing, then 1, then 2.
  EXPECT_EQ(host.registry_in_memory().connections[0].permission_revision, 2u);
  EXPECT_EQ(parse_registry(read_file(host.mcp_dir + "/registry.json"))->connections[0].grants,
            grants);
  const Registry after_edit = host.registry_in_memory();
  const Connection& c = after_edit.connections[0];
  // The reply of the first edit is the whole state, compared as text. The token hash, the
  // permission revision and the local flag are not part of it.
  EXPECT_EQ(json::write_compact(*edited),
            "{\"connections\":[{\"created_at\":\"" + c.created_at +
                "\",\"grants\":{\"create_projects\":false,\"extend_created_projects\":false,"
                "\"projects\":[{\"add_services\":false,\"definitions\":false,\"metadata\":true,"
                "\"project_id\":\"" +
                testing::kProjectB + "\",\"runtime\":false}]},\"id\":\"" + id +
                "\",\"label\":\"Editable\",\"last_outcome\":null,\"status\":\"Paired\"}],"
                "\"enabled\":true,\"supported\":true}");

  // The refused edits that follow must leave the file as it is, byte for byte.
  const std::string before = read_file(host.mcp_dir + "/registry.json");
  EXPECT_EQ(error_of(mcp_edit(*host.app, "00000000-0000-4000-8000-000000000001", grants)),
            "not-found");
  Grants extend_alone;
  // Extending created projects is refused without the right to create them.
  extend_alone.extend_created_projects = true;
  EXPECT_EQ(error_of(mcp_edit(*host.app, id, extend_alone)), "invalid-argument");
  {
    // The braces release the lock before the next command runs.
    auto s = host.service();
    auto lock = s->lock();
    // One more step would wrap the counter round to 0, so the edit is refused instead. Only the
    // memory is changed here, which is why the file can still be compared with its earlier text.
    s->state().registry.connections[0].permission_revision = UINT64_MAX;
  }
  EXPECT_EQ(error_of(mcp_edit(*host.app, id, grants)), "capacity-exceeded");
  EXPECT_EQ(read_file(host.mcp_dir + "/registry.json"), before);

  EXPECT_EQ(error_of(mcp_revoke(*host.app, "00000000-0000-4000-8000-000000000001")), "not-found");
  auto revoked = mcp_revoke(*host.app, id);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_TRUE(revoked->find("connections")->as_array().empty());
  EXPECT_TRUE(profiles_in(host.mcp_dir).empty());

  // A profile already deleted by hand: revoked all the same.
  const Profile other = host.pair("Other");
  fs::remove(host.mcp_dir + "/" + other.connection_id + ".json");
  // The result is an error although the revocation took effect: the message speaks only of the
  // profile, and the connection is gone from the registry and from the reported state.
  EXPECT_EQ(error_of(mcp_revoke(*host.app, other.connection_id)),
            "Connection revoked; profile cleanup failed.");
  EXPECT_TRUE(host.registry_in_memory().connections.empty());
  EXPECT_TRUE(mcp_state(*host.app).find("connections")->as_array().empty());
}

TEST_F(Pairing, UpdateFinalizationRefusesEveryRegistryChange) {
  const Profile profile = host.pair("Before");
  ASSERT_TRUE(host.manager->admission()
                  .begin_update_finalization(FinalizationMode::Manual, *host.manager, *host.app)
                  .ok());
  // Taken once finalization has begun, so the five refused commands are measured against this
  // text.
  const std::string registry = read_file(host.mcp_dir + "/registry.json");
  const std::string kMessage = "Update finalization is in progress.";
  EXPECT_EQ(error_of(mcp_enable(*host.app, false)), kMessage);
  EXPECT_EQ(error_of(mcp_pair(*host.app, "x", {})), kMessage);
  EXPECT_EQ(error_of(mcp_edit(*host.app, profile.connection_id, {})), kMessage);
  EXPECT_EQ(error_of(mcp_revoke(*host.app, profile.connection_id)), kMessage);
  auto local = mcp_local_configuration(*host.app, ClientKind::Codex);
  EXPECT_EQ(local.ok() ? "(ok)" : local.error(), kMessage);
  EXPECT_EQ(read_file(host.mcp_dir + "/registry.json"), registry);
  // One profile means that the refused pairing added none and the refused revocation removed none.
  EXPECT_EQ(profiles_in(host.mcp_dir).size(), 1u);
  // Reading the text needs no permit.
  EXPECT_TRUE(mcp_configuration(*host.app, profile.connection_id, ClientKind::Codex).ok());
}

TEST_F(Pairing, TheLocalConnectionIsMadeOnceAndReused) {
  const std::string revision = host.config_revision();
  host.app->clear_events();
  auto first = mcp_local_configuration(*host.app, ClientKind::ClaudeDesktop);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(host.config_revision(), std::to_string(std::stoull(revision) + 1));
  ASSERT_EQ(host.config_changes().size(), 1u);
  EXPECT_EQ(host.config_changes()[0].find("origin")->as_string(), "native");
  const Registry registry = host.registry_in_memory();
  ASSERT_EQ(registry.connections.size(), 1u);
  const Connection& local = registry.connections[0];
  EXPECT_TRUE(local.trusted_local);
  EXPECT_EQ(local.label, "Local MCP");
  // The stored grants are empty; what marks this connection as special is trusted_local.
  EXPECT_EQ(local.grants, Grants{});
  const std::string profile = host.mcp_dir + "/" + local.id + ".json";
  EXPECT_EQ(*first, client_config_snippet(host.bin_dir + "/harbrine-mcp", profile,
                                          ClientKind::ClaudeDesktop)
                        .value());

  auto second = mcp_local_configuration(*host.app, ClientKind::Codex);
  ASSERT_TRUE(second.ok());
  // Another kind of client gets a text naming the same profile, so the local connection is shared
  // between clients rather than made per kind.
  EXPECT_NE(second->find(profile), std::string::npos);
  EXPECT_EQ(host.registry_in_memory(), registry);
  // Reuse commits nothing: the count is still the one event of the first call.
  EXPECT_EQ(host.config_changes().size(), 1u);

  ASSERT_TRUE(mcp_enable(*host.app, false).ok());
  // The local connection already exists here, yet its text is refused while disabled, unlike that
  // of mcp_configuration in the next test.
  auto disabled = mcp_local_configuration(*host.app, ClientKind::Codex);
  EXPECT_EQ(disabled.ok() ? "(ok)" : disabled.error(), "unavailable");
}

TEST_F(Pairing, TheConfigurationTextOfAConnection) {
  const Profile profile = host.pair();
  const std::string path = host.mcp_dir + "/" + profile.connection_id + ".json";
  // Folds text and error into one string, so each outcome can be compared in one line.
  auto text = [&](std::string_view id) {
    auto r = mcp_configuration(*host.app, id, ClientKind::Codex);
    return r.ok() ? *r : r.error();
  };
  // Everything below is asked while the service is disabled, which does not stop the text from
  // being given.
  ASSERT_TRUE(mcp_enable(*host.app, false).ok());
  EXPECT_EQ(text(profile.connection_id),
            client_config_snippet(host.bin_dir + "/harbrine-mcp", path, ClientKind::Codex).value());
  EXPECT_EQ(text("00000000-0000-4000-8000-000000000001"), "not-found");
  ::chmod(path.c_str(), 0644);
  // Mode 0644 lets other users read the token in the profile, and such a file is refused rather
  // than used.
  EXPECT_EQ(text(profile.connection_id), "unauthorized");
  fs::remove(path);
  // The connection is still registered and only its file is gone, hence a different error from the
  // "not-found" of an unknown id.
  EXPECT_EQ(text(profile.connection_id), "app-unavailable");
}

TEST(McpCommands, WithoutAServiceOnlyTheStateAnswers) {
  // The host is not opened, so there is no service behind the commands.
  McpHost host;
  EXPECT_EQ(json::write_compact(mcp_state(*host.app)),
            "{\"connections\":[],\"enabled\":false,\"error\":\"MCP storage "
            "unavailable\",\"supported\":false}");
  // A generic lambda, because the commands return results of different value types.
  auto text = [](const auto& r) { return r.ok() ? std::string("(ok)") : std::string(r.error()); };
  EXPECT_EQ(text(mcp_enable(*host.app, true)), "unavailable");
  EXPECT_EQ(text(mcp_pair(*host.app, "x", {})), "unavailable");
  // "x" is no valid connection id either; the missing service is reported before the arguments
  // matter.
  EXPECT_EQ(text(mcp_edit(*host.app, "x", {})), "unavailable");
  EXPECT_EQ(text(mcp_revoke(*host.app, "x")), "unavailable");
  EXPECT_EQ(text(mcp_configuration(*host.app, "x", ClientKind::Codex)), "unavailable");
  EXPECT_EQ(text(mcp_local_configuration(*host.app, ClientKind::Codex)), "unavailable");
}

}  // namespace
}  // namespace harbrine::mcp
