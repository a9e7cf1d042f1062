// Reading the conflicting port from a crashed service's output, and judging
// how the holders of the port relate to the service.
#include "runtime/port_conflict.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace harbrine {
namespace {

// Feeds fixed inputs to the two steps of judging a port conflict and compares the answers. The
// first test reads a port out of crash output; the second classifies holders against a service
// folder, using real folders and a symlink in a temporary directory. The tests share no state, and
// the holders are records built by hand, so no process or container is needed.
TEST(ConflictPort, TheNewestBindFailureWithAPortWins) {
  // Forty lines that each end in :99 without mentioning a bind failure. Placed after a real
  // failure they must yield no port: the failure is too far back, and a bare :99 does not count.
  const std::string filler = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ordinary line " + std::to_string(i) + ":99\n";
    return s;
  }();
  // Later lines win over earlier ones, and so do later ports within a line: 8080 then 3000 gives
  // 3000. Numbers outside 1 to 65535 are skipped, so 70000, 0, 12 gives 12; cut to 16 bits, 70000
  // would pass as 4464. A failure without a port falls back to the one before it.
  struct Case {
    std::string output;
    std::optional<uint16_t> port;
  } cases[] = {
      {"Error: listen EADDRINUSE: address already in use :::3000\n", 3000},
      {"\x1b[31mERROR\x1b[0m Address Already In Use: 0.0.0.0:\x1b[1m4000\x1b[0m\r\n", 4000},
      {"binding 127.0.0.1:5432 failed (os error 48)\n", 5432},
      {"EADDRINUSE :8080 then :3000\n", 3000},
      {"EADDRINUSE :3000\nEADDRINUSE :4000", 4000},
      {"EADDRINUSE :4000\nEADDRINUSE with no port\n", 4000},
      {"EADDRINUSE :3000\n" + filler, std::nullopt},
      {"EADDRINUSE :0 and :70000\n", std::nullopt},
      {"EADDRINUSE :70000 then :0 then :12\n", 12},
      {"connection refused :3000\n", std::nullopt},
      {"address already in use \xff\xfe:3001\n", 3001},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 60));
    EXPECT_EQ(conflict_port_from_output(c.output), c.port);
  }
}

TEST(ClassifyConflict, FoldersAndGroupsDecideTheMatchAndTheDefault) {
  testing::TempDir dir;
  const std::string app = (dir.path() / "src" / "app").string();
  std::filesystem::create_directories(app + "/web");
  // The name app2 begins with app, so comparing paths as plain text would wrongly place it inside
  // the service's folder.
  std::filesystem::create_directories(dir.path() / "src" / "app2");
  std::filesystem::create_symlink(app, dir.path() / "link");
  const auto native = [](std::optional<std::string> cwd, int32_t pgid) {
    PortHolder h;
    h.pid = pgid;
    h.pgid = pgid;
    h.cwd = std::move(cwd);
    return h;
  };
  // Container holders carry their folder in workdir and leave cwd unset, unlike the native ones.
  const auto docker = [](std::optional<std::string> workdir, HolderKind kind) {
    PortHolder h;
    h.kind = kind;
    h.workdir = std::move(workdir);
    return h;
  };
  // The best match among the holders counts, but the action also depends on who they are. Folders
  // app/web and app in group 10 give Exact and Adopt, while groups 10 and 11 give Exact and
  // Cancel. Unrelated native holders default to Kill; containers and an empty list default to
  // Cancel.
  struct Case {
    const char* name;
    std::vector<PortHolder> holders;
    MatchKind match;
    ConflictAction action;
  } cases[] = {
      {"same folder", {native(app, 10)}, MatchKind::Exact, ConflictAction::Adopt},
      {"through a link",
       {native((dir.path() / "link").string(), 10)},
       MatchKind::Exact,
       ConflictAction::Adopt},
      {"inside", {native(app + "/web", 10)}, MatchKind::Partial, ConflictAction::Adopt},
      {"around",
       {native((dir.path() / "src").string(), 10)},
       MatchKind::Partial,
       ConflictAction::Adopt},
      {"sibling with the same start",
       {native((dir.path() / "src" / "app2").string(), 10)},
       MatchKind::None,
       ConflictAction::Kill},
      {"partial then exact",
       {native(app + "/web", 10), native(app, 10)},
       MatchKind::Exact,
       ConflictAction::Adopt},
      {"two groups", {native(app, 10), native(app, 11)}, MatchKind::Exact, ConflictAction::Cancel},
      {"container of the project",
       {docker(app, HolderKind::Docker)},
       MatchKind::Exact,
       ConflictAction::Cancel},
      {"elsewhere", {native("/", 10)}, MatchKind::None, ConflictAction::Kill},
      {"no folder", {native(std::nullopt, 10)}, MatchKind::None, ConflictAction::Kill},
      {"docker infrastructure",
       {docker(std::nullopt, HolderKind::DockerInfra)},
       MatchKind::None,
       ConflictAction::Cancel},
      {"nobody", {}, MatchKind::None, ConflictAction::Cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortClassification got = classify_conflict(app, c.holders);
    EXPECT_EQ(got.match_kind, c.match);
    EXPECT_EQ(got.default_action, c.action);
  }
}

}  // namespace
}  // namespace harbrine
