// The tools from a real MCP client: the SDK (tests/e2e) starts the built
// harbrine-mcp with this host's profiles and calls all fourteen tools over
// the socket, against a real configuration, runtime and running service.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "core/uuid.h"
#include "mcp/protocol/canonical_json.h"
#include "runtime/commands.h"
#include "runtime/service_logs.h"
#include "runtime/stop.h"
#include "support/mcp_process.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

using namespace std::chrono_literals;
using testing::kProjectA;
using testing::kProjectB;
using testing::make_service;
using testing::ToolHost;

TEST(WholeProgram, TheSdkCallsEveryToolThroughTheBridge) {
  ToolHost t(default_tool_routes(), {.real_bridge = true});
  const std::string folder = t.host.root.path().string();
  const std::string secret = "ghp_wholeprogram0123456789";
  Service printer = make_service(kProjectA, "printer");
  printer.path = folder;
  // The secret is printed before "ready", so once "ready" is in the log the line with the secret
  // is there too. The sleep keeps the service running while the client makes its calls.
  printer.command = "echo GITHUB_TOKEN=" + secret + "; echo ready; sleep 60";
  ProjectAction action;
  action.id = new_uuid_v4();
  action.name = "test";
  action.command = "true";
  // The service and the action are stored before anything starts, so the client finds them in the
  // configuration under the same ids that the setup file names.
  t.edit([&](AppConfig& config, Native&) {
    config.services.push_back(printer);
    config.projects[0].actions.push_back(action);
  });
  Grants grants;
  // The limited pairing is granted the first project and not the second, whose id is also passed
  // to the script.
  grants.projects = {{kProjectA, true, false, false, false}};
  const Profile limited = t.pair(grants, "limited");

  ASSERT_TRUE(start_service(t.host.manager, t.host.app, printer).ok());
  // Real time is used here and below because other processes are being waited for; the host's
  // manual clock does not advance with them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto snapshot = service_log_snapshot(*t.host.manager, printer.id, 10);
    if (!snapshot.lines.empty() && snapshot.lines.back().text == "ready") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service printed nothing";
    std::this_thread::sleep_for(10ms);
  }

  const std::string setup = folder + "/setup.json";
  // The script gets all it needs from this one file: the bridge to start, the two profiles, the
  // ids to ask for, and the time at which the host's clock stands.
  testing::write_file(
      setup, to_json_bytes(json::Object{
                 {"bridge", testing::mcp_program()},
                 {"local_profile", t.host.mcp_dir + "/" + t.local.connection_id + ".json"},
                 {"limited_profile", t.host.mcp_dir + "/" + limited.connection_id + ".json"},
                 {"project_a", kProjectA},
                 {"project_b", kProjectB},
                 {"service_id", printer.id},
                 {"action_id", action.id},
                 {"secret", secret},
                 {"folder", folder},
                 {"now", format_rfc3339(testing::kToolClockStart, 0)}}));
  // Starting through env finds node on the PATH instead of at a fixed place.
  testing::McpProcess node({"node", std::string(HARBRINE_E2E_DIR) + "/tools_host.mjs", setup},
                           "/usr/bin/env");
  std::string out;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < limit) {
    auto line = node.read_line(1s);
    if (line) out += *line + "\n";
    // A second without output is not the end by itself, and neither is an exit while lines are
    // still arriving. Stopping only when both hold keeps the last lines, which include the summary
    // checked below.
    if (!line && node.wait(0ms)) break;
  }
  const auto status = node.wait(5s);
  ASSERT_TRUE(status) << "node did not finish\n" << out;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out << node.err();
  // Both tests ran (a script that stopped early would exit 0 too).
  EXPECT_NE(out.find("# pass 2"), std::string::npos) << out;
  // The printer would otherwise go on sleeping after the test.
  stop_all_processes(t.host.manager);
}

}  // namespace
}  // namespace harbrine::mcp
