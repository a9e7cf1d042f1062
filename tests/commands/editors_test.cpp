// Editors through the user's login shell, with stub launchers that a
// temporary HOME's .bash_profile puts first on PATH (Debian's /etc/profile
// resets it): which editors are found, opening a folder in one that then
// outlives us, every refusal with its text, a shell that hangs, and
// revealing a path.
#include "commands/editors.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "commands/fixture.h"
#include "platform/unique_fd.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using Kind = RequestLogEntry::Kind;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class EditorsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    fs::create_directories(home_ / "bin");
    profile("");
  }

  // The login profile: the stubs first on PATH, then `extra`.
  void profile(const std::string& extra) {
    write_file(home_ / ".bash_profile", "PATH=\"$HOME/bin:$PATH\"\n" + extra);
  }
  // A launcher that writes its arguments to $HOME/opened-{name}, then runs
  // `rest` of a script.
  void stub(const std::string& name, const std::string& rest = "") {
    const fs::path p = home_ / "bin" / name;
    write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened-" + name +
                      ".tmp\"\nmv \"$HOME/opened-" + name + ".tmp\" \"$HOME/opened-" + name +
                      "\"\n" + rest);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string open_args(const std::string& path, const std::string& editor) {
    return json::write_compact(json::Object{{"path", path}, {"editor", editor}});
  }
  // What the stub was started with, once it has written it (bounded).
  std::optional<std::string> opened(const std::string& name) {
    return opened_file("opened-" + name);
  }
  // The file of HOME that a stub writes, once it is there (bounded).
  std::optional<std::string> opened_file(const std::string& name) {
    const fs::path p = home_ / name;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(p)) return testing::read_file(p);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  TempDir home_;
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(EditorsTest, OnlyKnownEditorsThatTheShellFindsAsProgramsAreListedInTableOrder) {
  for (const char* name : {"zed", "code", "xed", "bbedit"}) stub(name);
  profile(
      "echo noise from the profile\n"
      "cursor() { :; }\n"
      "alias subl=/bin/true\n");
  RequestLogEntry answer = call("installed_editors", "{}");
  ASSERT_EQ(answer.kind, Kind::Reply) << answer.json;
  EXPECT_EQ(answer.json, R"([{"command":"code","name":"VS Code"},{"command":"zed","name":"Zed"}])");

  auto commands = [](const std::vector<InstalledEditor>& editors) {
    std::vector<std::string_view> out;
    for (const auto& e : editors) out.push_back(e.command);
    return out;
  };
  EXPECT_EQ(commands(match_installed_editors("zed\r\n  code \ncode\nnova\nvim\n\n")),
            (std::vector<std::string_view>{"code", "zed"}));
  EXPECT_EQ(known_editors().size(), 18u);
}

TEST_F(EditorsTest, AShellThatDoesNotFinishIsKilledWithItsGroupAndListsNothing) {
  stub("code");
  // A child of the profile holding the output open must not keep the wait
  // going either.
  profile("sleep 30 &\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_installed_editors(300ms).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The leftover check after the test finds neither sleep.
}

TEST_F(EditorsTest, AFolderOpensInTheEditorTheShellNames) {
  stub("code");
  const fs::path folder = home_ / "my project";
  fs::create_directories(folder);
  RequestLogEntry answer =
      call("open_in_editor", open_args("  " + folder.string() + "\n", " code "));
  ASSERT_EQ(answer.kind, Kind::Reply) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(opened("code"), folder.string() + "\n");
}

TEST_F(EditorsTest, EveryRefusalHasItsText) {
  stub("code");
  profile("myfunc() { :; }\n");
  // Found, yet no program: the exec itself fails, after the start began.
  const fs::path broken = home_ / "bin" / "broken";
  write_file(broken, "not a program\n");
  fs::permissions(broken, fs::perms::owner_all);
  const std::string dir = home_.path().string();
  const std::string gone = (home_ / "deleted").string();
  const std::string cannot_find = "\". Check the name in Settings, or that it is installed.";
  struct Case {
    std::string path;
    std::string editor;
    std::string error;
  };
  const Case cases[] = {
      {"", "  ", "No editor is set. Settings has a field for one."},
      {" ", "code", "This service has no working directory yet."},
      {gone, "code", "There is nothing at " + gone + " any more."},
      {dir + std::string("\0x", 2), "code",
       "There is nothing at " + dir + std::string("\0x", 2) + " any more."},
      {dir, "code --wait", "\"code --wait\" is not a command name."},
      {dir, "code;rm", "\"code;rm\" is not a command name."},
      {dir, "$EDITOR", "\"$EDITOR\" is not a command name."},
      {dir, "a\u3000b", "\"a\u3000b\" is not a command name."},
      {dir, "nosuch", "Your shell cannot find \"nosuch" + cannot_find},
      {dir, "idea64", "Your shell cannot find \"idea64" + cannot_find},
      {dir, "\u00e9dit", "Your shell cannot find \"\u00e9dit" + cannot_find},
      {dir, "myfunc", "myfunc would not start: No such file or directory (os error 2)"},
      {dir, "broken", broken.string() + " would not start: Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    EXPECT_EQ(rejection("open_in_editor", open_args(c.path, c.editor)), c.error);
  }
  ScopedEnv no_shell("SHELL", (home_ / "no-shell").string());
  EXPECT_EQ(rejection("open_in_editor", open_args(dir, "code")),
            "Could not ask your shell where code is: No such file or directory (os error 2)");
}

// An editor is the user's, and may stay in the foreground for hours:
// neither a quit nor an update's relaunch, which ends every child of ours,
// may take it down mid-save.
TEST_F(EditorsTest, AStartedEditorOutlivesAQuitAndARelaunch) {
  stub("ide",
       "echo $$ > \"$HOME/ide-pid.tmp\"\nmv \"$HOME/ide-pid.tmp\" \"$HOME/ide-pid\"\nexec sleep "
       "60\n");
  const fs::path report = home_ / "report";
  for (const std::string mode : {"quit", "relaunch"}) {
    SCOPED_TRACE(mode);
    fs::remove(home_ / "ide-pid");
    std::vector<std::string> argv{testing::child_program("editor_driver").string(), mode,
                                  home_.path().string(), "ide"};
    testing::ChildOptions options;
    if (mode == "relaunch") {
      argv.push_back(testing::child_program("relaunch_fixture").string());
      options.env["RELAUNCH_REPORT"] = report.string();
    }
    const testing::ChildResult ended = testing::run_child(argv, 30s, options);
    ASSERT_TRUE(ended.exited) << ended.err;
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    if (mode == "relaunch") {
      EXPECT_EQ(testing::read_report(report).values.at("children"), "");
    }

    const std::optional<std::string> pid = opened("ide") ? opened_file("ide-pid") : std::nullopt;
    ASSERT_TRUE(pid) << "the editor never ran";
    platform::UniqueFd editor(static_cast<int>(syscall(SYS_pidfd_open, std::stoi(*pid), 0)));
    ASSERT_TRUE(editor.valid()) << "the editor has gone";
    pollfd ended_poll{editor.get(), POLLIN, 0};
    EXPECT_EQ(poll(&ended_poll, 1, 0), 0) << "the editor has ended";
    syscall(SYS_pidfd_send_signal, editor.get(), SIGKILL, nullptr, 0);
    EXPECT_EQ(poll(&ended_poll, 1, 10000), 1);
  }
}

// The one real time limit: a profile that never finishes.
TEST_F(EditorsTest, ALookUpThatHangsEndsAtItsLimit) {
  stub("code");
  profile("sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rejection("open_in_editor", open_args(home_.path().string(), "code")),
            "Could not ask your shell where code is: timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_FALSE(fs::exists(home_ / "opened-code"));
}

TEST_F(EditorsTest, APathIsRevealedThroughTheShellsFileManager) {
  write_file(home_ / "file.txt", "x");
  EXPECT_EQ(call("show_in_finder",
                 json::write_compact(json::Object{{"path", " " + (home_ / "file.txt").string()}}))
                .json,
            "null");
  EXPECT_EQ(app_->revealed_paths(), (std::vector<std::string>{(home_ / "file.txt").string()}));
  EXPECT_EQ(rejection("show_in_finder", R"({"path":"   "})"),
            "This service has no working directory yet.");
  const std::string gone = (home_ / "gone").string();
  EXPECT_EQ(rejection("show_in_finder", json::write_compact(json::Object{{"path", gone}})),
            "There is nothing at " + gone + " any more.");
  app_->set_reveal_failure("no file manager answered");
  EXPECT_EQ(rejection("show_in_finder",
                      json::write_compact(json::Object{{"path", home_.path().string()}})),
            "File manager would not open " + home_.path().string() + ": no file manager answered");
  EXPECT_EQ(app_->revealed_paths().size(), 1u);
}

}  // namespace
}  // namespace harbrine
