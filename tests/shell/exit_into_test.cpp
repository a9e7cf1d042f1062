// An update's relaunch execs the new program in this same process. What the
// old image leaves (children, descriptors, ignored or blocked signals) the
// new one inherits and cannot undo: a child it never reaps, a socket that
// keeps a peer waiting, a SIGTERM it never hears.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>

#include "support/support.h"

namespace harbrine {
namespace {

using testing::child_program;
using testing::read_file;
using testing::run_child;
using testing::TempDir;

// The report's lines, in order, and its "key: value" pairs.
struct Report {
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;
  size_t index(const std::string& line) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line || lines[i].rfind(line + ":", 0) == 0) return i;
    return lines.size();
  }
};

Report read_report(const std::filesystem::path& path) {
  Report report;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    report.lines.push_back(line);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) report.values[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return report;
}

TEST(ExitInto, TheNewImageStartsCleanInTheSameProcess) {
  TempDir dir;
  const auto report_path = dir / "report";
  const std::string fixture = child_program("relaunch_fixture").string();
  testing::ChildOptions options;
  options.env["RELAUNCH_REPORT"] = report_path.string();
  auto result = run_child(
      {child_program("exec_host").string(), report_path.string(), fixture, "first arg", "--second"},
      std::chrono::seconds(30), options);
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const Report report = read_report(report_path);
  EXPECT_EQ(report.values.at("pid"), report.values.at("host-pid"));
  EXPECT_EQ(report.values.at("args"), "first arg|--second");
  EXPECT_EQ(report.values.at("exe"), fixture);
  EXPECT_LT(report.index("exit-sequence"), report.index("pre-exec"));
  EXPECT_LT(report.index("pre-exec"), report.index("pid"));
  EXPECT_EQ(report.values.at("sigblk"), "0000000000000000");
  EXPECT_EQ(report.values.at("sigign"), "0000000000000000");
  EXPECT_EQ(report.values.at("fds"), "0,1,2");
  EXPECT_EQ(report.values.at("children"), "");
  const pid_t stubborn = std::stoi(report.values.at("stubborn"));
  EXPECT_NE(kill(stubborn, 0), 0) << "the child that ignored SIGTERM still runs";
}

TEST(ExitInto, AFailedExecSaysSoAndExitsWithOne) {
  TempDir dir;
  auto result = run_child(
      {child_program("exec_host").string(), (dir / "report").string(), (dir / "gone").string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("harbrine: relaunch failed: No such file or directory (os error 2)"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace harbrine
