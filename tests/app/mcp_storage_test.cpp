/*
 * Checks how the MCP storage opens under an application's data folder: what a first start leaves
 * on disk, how the path is resolved, and how failures show. Each test builds its own McpHost and
 * calls open_mcp_storage; tests that need a connection then call mcp_enable before mcp_pair. The
 * last test goes further: it hands the paired profile to a bridge child process, makes a tool call
 * through it, revokes the connection and calls again.
 */
#include "app/mcp_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mcp/commands.h"
#include "mcp/mcp_host.h"
#include "mcp/protocol/private_files.h"
#include "support/mcp_process.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::McpHost;
using testing::McpProcess;
using testing::rpc_notification;
using testing::rpc_request;

TEST(McpStorage, FirstStartCreatesThePrivateFolderAndServesNothing) {
  McpHost host;
  // With no umask bits to hide behind, the 0700 checked below has to come from the code that makes
  // the folder.
  testing::ScopedUmask umask(0);
  ASSERT_TRUE(open_mcp_storage(*host.app, host.options()));
  ASSERT_TRUE(host.service());
  struct stat st {};
  ASSERT_EQ(::stat(host.mcp_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(host.mcp_dir + "/registry.json"));
  EXPECT_FALSE(host.service()->listening());
  EXPECT_EQ(json::write_compact(mcp::mcp_state(*host.app)),
            "{\"connections\":[],\"enabled\":false,\"supported\":true}");
}

TEST(McpStorage, ADataFolderReachedThroughALinkIsResolvedFirst) {
  McpHost host;
  const std::string link = (host.root.path() / "data-link").string();
  ASSERT_EQ(::symlink(host.data_dir.c_str(), link.c_str()), 0);
  HeadlessApp app((host.root.path() / "config").string(), link);
  app.manage<ConfigOwner>(host.owner);
  app.manage<ProcessManager>(host.manager);
  ASSERT_TRUE(open_mcp_storage(app, host.options()));
  auto service = app.try_state<mcp::McpService>();
  ASSERT_TRUE(service);
  // The service must report the real folder, although this app was given data-link as its data
  // folder.
  EXPECT_EQ(service->mcp_dir(), host.mcp_dir);
  mcp::stop_mcp_service(*service);
}

TEST(McpStorage, AFolderNameThatIsNotUtf8CannotBeWrittenIntoAProfile) {
  McpHost host;
  // The byte 0xFF never occurs in valid UTF-8, yet Linux accepts it in a file name.
  const std::string data = (host.root.path() / "data-\xff").string();
  fs::create_directories(data);
  HeadlessApp app((host.root.path() / "config").string(), data);
  app.manage<ConfigOwner>(host.owner);
  app.manage<ProcessManager>(host.manager);
  // Opening and enabling both succeed in such a folder; the failure appears only at pairing.
  ASSERT_TRUE(open_mcp_storage(app, host.options()));
  ASSERT_TRUE(mcp::mcp_enable(app, true).ok());
  auto paired = mcp::mcp_pair(app, "x", {});
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error(), "save-failed");
  EXPECT_TRUE(app.try_state<mcp::McpService>()->state().registry.connections.empty());
  size_t profiles = 0;
  for (const auto& e : fs::directory_iterator(data + "/mcp-v1")) {
    // The bool adds 0 or 1, so this counts .json files other than the two that are not profiles. A
    // failed pairing must leave neither a registered connection nor a stray profile.
    profiles += e.path().filename().string().ends_with(".json") &&
                e.path().filename() != "registry.json" && e.path().filename() != "endpoint.json";
  }
  EXPECT_EQ(profiles, 0u);
  mcp::stop_mcp_service(*app.try_state<mcp::McpService>());
}

TEST(McpStorage, AnyFailureIsOneLineOnStandardErrorAndNoService) {
  struct Case {
    const char* name;
    std::function<void(McpHost&)> arrange;
  } cases[] = {
      {"no data folder", [](McpHost& h) { fs::remove_all(h.data_dir); }},
      {"a refused registry",
       [](McpHost& h) {
         fs::create_directories(h.mcp_dir);
         ::chmod(h.mcp_dir.c_str(), 0700);
         // Folder and file both get private modes, so it is the content "{}" that is refused, not
         // the permissions.
         testing::write_file(h.mcp_dir + "/registry.json", "{}");
         ::chmod((h.mcp_dir + "/registry.json").c_str(), 0600);
       }},
      {"an MCP folder open to others",
       [](McpHost& h) {
         fs::create_directories(h.mcp_dir);
         ::chmod(h.mcp_dir.c_str(), 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpHost host;
    c.arrange(host);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_mcp_storage(*host.app, host.options()));
    // The exact comparison also rejects a second line or any added detail, and all cases share the
    // same text.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "harbrine: MCP storage unavailable\n");
    EXPECT_FALSE(host.service());
  }
}

TEST(McpWholeProgram, TheRealBridgeReachesTheRunningApplication) {
  McpHost host({.real_bridge = true});
  ASSERT_TRUE(open_mcp_storage(*host.app, host.options()));
  ASSERT_TRUE(mcp::mcp_enable(*host.app, true).ok());
  auto paired = mcp::mcp_pair(*host.app, "Whole program", {});
  ASSERT_TRUE(paired.ok()) << paired.error();
  const std::string id = paired->find("id")->as_string();
  const std::string profile = host.mcp_dir + "/" + id + ".json";
  ASSERT_TRUE(mcp::read_private<mcp::Profile>(profile).ok());
  EXPECT_NE(paired->find("configuration")->as_string().find(profile), std::string::npos);
  ASSERT_TRUE(host.diagnostics.recorded->wait_for(2, 5s));  // connect, pair
  // Drops the two events so far, so that the wait after the tool call counts only what that call
  // records.
  host.diagnostics.recorded->clear();

  // An MCP client must finish initialize and the initialized notification before it calls tools.
  McpProcess bridge({"--connection-file", profile});
  ASSERT_TRUE(bridge.send_json(rpc_request(0, "initialize", testing::initialize_params())));
  auto init = bridge.read_message(10s);
  ASSERT_TRUE(init) << bridge.err();
  ASSERT_TRUE(init->find("result")) << json::write_compact(*init);
  ASSERT_TRUE(bridge.send_json(rpc_notification("notifications/initialized")));

  // Returns an empty value when there is no reply or no result, so callers check is_object()
  // before they look inside. ASSERT cannot be used here because it returns void.
  auto call_tool = [&](int rpc_id) -> json::Value {
    EXPECT_TRUE(bridge.send_json(rpc_request(
        rpc_id, "tools/call",
        testing::obj({{"name", "get_capabilities"}, {"arguments", json::Value::object()}}))));
    auto reply = bridge.read_message(20s);
    EXPECT_TRUE(reply) << bridge.err();
    if (!reply || !reply->find("result")) return {};
    return *reply->find("result");
  };

  json::Value first = call_tool(1);
  ASSERT_TRUE(first.is_object()) << bridge.err();
  // The tool's failure arrives as a normal JSON-RPC result with isError set, not as a JSON-RPC
  // error.
  EXPECT_TRUE(first.find("isError")->as_bool());
  EXPECT_EQ(testing::envelope_code(*first.find("structuredContent")), "unavailable");
  {
    auto s = host.service();
    // The block releases the lock before the wait and the revocation that follow.
    auto lock = s->lock();
    EXPECT_EQ(s->state().last_outcome.at(id), "unavailable");
  }
  ASSERT_TRUE(host.diagnostics.recorded->wait_for(1, 5s));
  EXPECT_EQ(host.mcp_events(), (std::vector<std::pair<std::string, bool>>{{"read", false}}));

  ASSERT_TRUE(mcp::mcp_revoke(*host.app, id).ok());
  // The same bridge process is still running, but the code changes from "unavailable" to
  // "app-unavailable", which the bridge also gives when its profile file is missing.
  json::Value second = call_tool(2);
  ASSERT_TRUE(second.is_object());
  EXPECT_TRUE(second.find("isError")->as_bool());
  EXPECT_EQ(testing::envelope_code(*second.find("structuredContent")), "app-unavailable");

  // End of input is the bridge's signal to exit.
  bridge.close_stdin();
  EXPECT_TRUE(bridge.wait(10s));
}

}  // namespace
}  // namespace harbrine
