// The fatal path is how a broken invariant ends the process: status 101, the
// message on standard error, and the hooks (the journal's panic marker) run
// first, exactly once, even when a hook itself fails fatally.
#include "core/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace harbrine {
namespace {

using ::testing::ExitedWithCode;

// EXPECT_EXIT runs its statement in a child process, so hooks installed there do not reach the
// test process, and the child's standard error is matched against a pattern. The sample hooks
// print a line through say, which writes straight to the descriptor, so the order of lines is the
// order of calls. Chaining is left to the hooks: installing one returns the hook it replaced, and
// second_hook passes the message on through g_previous.
void say(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

FatalHook g_previous = nullptr;

void first_hook(std::string_view message) { say("first hook: " + std::string(message)); }

void second_hook(std::string_view message) {
  say("second hook: " + std::string(message));
  if (g_previous != nullptr) g_previous(message);
}

// Enters fatal a second time from within a hook. The expected output has this line once and no
// "outer failure", so the inner call ends the process.
void failing_hook(std::string_view) {
  say("failing hook");
  fatal("inner failure");
}

void no_op_hook(std::string_view) {}

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, PrintsTheMessageAndExitsWith101) {
  EXPECT_EXIT(fatal("invariant broken: x"), ExitedWithCode(101), "^invariant broken: x\n$");
}

TEST_F(FatalDeathTest, HooksRunNewestFirstThroughTheChain) {
  EXPECT_EXIT(
      {
        install_fatal_hook(first_hook);
        g_previous = install_fatal_hook(second_hook);
        fatal("boom");
      },
      ExitedWithCode(101), "^second hook: boom\nfirst hook: boom\nboom\n$");
}

TEST_F(FatalDeathTest, FatalInsideAHookSkipsTheHooksAndExits) {
  EXPECT_EXIT(
      {
        install_fatal_hook(failing_hook);
        fatal("outer failure");
      },
      ExitedWithCode(101), "^failing hook\ninner failure\n$");
}

TEST_F(FatalDeathTest, TerminateGoesThroughFatal) {
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::terminate();
      },
      ExitedWithCode(101), "without an active exception");
}

void throw_runtime_error() { throw std::runtime_error("kaboom"); }
// An exception that tries to leave a noexcept function calls std::terminate, which is how the
// handler gets to see a live exception.
void call_without_exceptions(void (*f)()) noexcept { f(); }

TEST_F(FatalDeathTest, TerminateNamesTheUncaughtException) {
  EXPECT_EXIT(
      {
        install_terminate_handler();
        install_fatal_hook(first_hook);
        call_without_exceptions(throw_runtime_error);
      },
      ExitedWithCode(101), "^first hook: .*kaboom\n.*kaboom\n$");
}

TEST_F(FatalDeathTest, ExceptionInALockedSectionIsFatal) {
  std::mutex m;
  EXPECT_EXIT(with_lock(m, [] { throw std::runtime_error("half done"); }), ExitedWithCode(101),
              "poisoned lock");
  // The throw happened in the child, so this process's mutex is still free and usable.
  EXPECT_EQ(with_lock(m, [] { return 7; }), 7);
  EXPECT_TRUE(m.try_lock()) << "with_lock released the mutex";
  m.unlock();
}

// Runs in the test process itself, so the last call puts the original hook back for later tests.
TEST(FatalHook, InstallReturnsThePreviousHook) {
  const FatalHook original = install_fatal_hook(first_hook);
  EXPECT_EQ(install_fatal_hook(second_hook), first_hook);
  EXPECT_EQ(install_fatal_hook(no_op_hook), second_hook);
  EXPECT_EQ(install_fatal_hook(original), no_op_hook);
}

}  // namespace
}  // namespace harbrine
