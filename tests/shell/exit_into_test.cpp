// An update's relaunch execs the new program in this same process. What the
// old image leaves (children, descriptors, ignored or blocked signals) the
// new one inherits and cannot undo: a child it never reaps, a socket that
// keeps a peer waiting, a SIGTERM it never hears.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "support/support.h"

namespace harbrine {
namespace {

using testing::child_program;
using testing::read_report;
using testing::Report;
using testing::run_child;
using testing::TempDir;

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
