// Terminal sessions over a pty pair the test opens itself, so every byte
// count is exact (no shell text, no ONLCR surprises on the child side: the
// test writes raw bytes into the slave after switching it to raw mode).
#include "runtime/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>

#include "fixture.h"
#include "runtime/pty.h"

namespace harbrine::testing {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { sessions_.set_diagnostics(diag_.handle); }

  // Registers a session over a fresh pair; the slave stays with the test.
  uint64_t open(const std::string& id, int32_t pid = 4242) {
    auto pair = open_pty_pair();
    EXPECT_TRUE(pair.ok());
    termios raw{};
    tcgetattr(pair->child_stdin.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(pair->child_stdin.get(), TCSANOW, &raw);
    slave_ = std::move(pair->child_stdin);
    auto gen = sessions_.register_session(id, pid, std::move(pair->master),
                                          {Scope(ScopeKind::Terminal, id)}, "run-1");
    EXPECT_TRUE(gen.ok());
    return gen.ok() ? *gen : 0;
  }

  void feed(const std::string& id, const std::string& bytes, uint64_t expect_end) {
    ASSERT_EQ(::write(slave_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls from the last seen end, which is never outside the ring here, so
    // the polling itself records no reset.
    while ((seen_end_ = sessions_.read(id, seen_end_).value().end) < expect_end) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reader did not catch up";
      std::this_thread::sleep_for(2ms);
    }
  }

  // Events reach the test writer through the journal's queue: wait a little
  // for `at_least` of them before counting.
  size_t count_events(std::string_view key, std::string_view value, size_t at_least = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    size_t n = count_now(key, value);
    while (n < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      n = count_now(key, value);
    }
    EXPECT_EQ(diag_.handle.shared().invalid.load(), 0u) << "an event failed the registry";
    return n;
  }

  size_t count_now(std::string_view key, std::string_view value) {
    size_t n = 0;
    for (const auto& e : diag_.recorded->events()) {
      auto it = e.facts.find(std::string(key));
      if (it != e.facts.end() && it->second == json::Value(std::string(value))) ++n;
    }
    return n;
  }

  TestDiagnostics diag_ = start_test_diagnostics();
  TerminalSessions sessions_;
  platform::UniqueFd slave_;
  uint64_t seen_end_ = 0;
};

TEST_F(TerminalTest, CursorsReadExactlyTheNewBytes) {
  const uint64_t gen = open("svc");
  auto empty = sessions_.read("svc", 0).value();
  EXPECT_EQ(empty.generation, gen);
  EXPECT_EQ(empty.start, 0u);
  EXPECT_EQ(empty.end, 0u);
  EXPECT_FALSE(empty.reset);
  EXPECT_TRUE(empty.alive);
  EXPECT_EQ(empty.pid, 4242);

  feed("svc", "hello", 5);
  auto all = sessions_.read("svc", 0).value();
  EXPECT_EQ(std::string(all.bytes.begin(), all.bytes.end()), "hello");
  feed("svc", " world", 11);
  auto tail = sessions_.read("svc", 5).value();
  EXPECT_EQ(tail.start, 5u);
  EXPECT_EQ(std::string(tail.bytes.begin(), tail.bytes.end()), " world");
  auto none = sessions_.read("svc", 11).value();
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_FALSE(none.reset);

  // A cursor past the end (from a replaced session) reads everything again.
  auto beyond = sessions_.read("svc", 99).value();
  EXPECT_TRUE(beyond.reset);
  EXPECT_EQ(beyond.start, 0u);
  EXPECT_EQ(beyond.bytes.size(), 11u);
  EXPECT_EQ(json::write_compact(to_json(none)),
            R"({"generation":)" + std::to_string(gen) +
                R"(,"start":11,"end":11,"reset":false,"data":"","alive":true,"pid":4242})");
  // The bytes travel as one Base64 string.
  EXPECT_EQ(to_json(beyond).find("data")->as_string(), "aGVsbG8gd29ybGQ=");
}

// A reader that asks for at most so many lines gets the newest of them,
// marked reset when older ones were left out; only a cursor outside the
// ring is a reset of the session in the journal.
TEST_F(TerminalTest, ALineLimitKeepsTheNewestLines) {
  open("svc");
  feed("svc", "one\ntwo\nthree\nfour", 18);
  auto tail = sessions_.read("svc", 0, 2).value();
  EXPECT_TRUE(tail.reset);
  EXPECT_EQ(tail.start, 8u);
  EXPECT_EQ(tail.end, 18u);
  EXPECT_EQ(std::string(tail.bytes.begin(), tail.bytes.end()), "three\nfour");
  // Fewer new lines than the limit: a plain read from the cursor.
  auto fits = sessions_.read("svc", 4, 3).value();
  EXPECT_FALSE(fits.reset);
  EXPECT_EQ(fits.start, 4u);
  EXPECT_EQ(fits.bytes.size(), 14u);
  EXPECT_EQ(count_events("state", "reset"), 0u);
  // From beyond the end: the newest lines of what the ring holds, once in
  // the journal.
  auto beyond = sessions_.read("svc", 99, 1).value();
  EXPECT_TRUE(beyond.reset);
  EXPECT_EQ(std::string(beyond.bytes.begin(), beyond.bytes.end()), "four");
  EXPECT_EQ(count_events("state", "reset", 1), 1u);
}

TEST_F(TerminalTest, RingKeepsTheLast256KiBAndResetsOlderCursors) {
  open("svc");
  std::string block(100000, 'a');
  for (int i = 0; i < 3; ++i) feed("svc", block, 100000u * (i + 1));
  auto chunk = sessions_.read("svc", 0).value();
  EXPECT_TRUE(chunk.reset);
  EXPECT_EQ(chunk.start, 37856u);
  EXPECT_EQ(chunk.end, 300000u);
  EXPECT_EQ(chunk.bytes.size(), 262144u);
  auto recent = sessions_.read("svc", 299000).value();
  EXPECT_FALSE(recent.reset);
  EXPECT_EQ(recent.bytes.size(), 1000u);
  EXPECT_EQ(count_events("state", "reset", 1), 1u);

  sessions_.clear_output("svc");
  auto cleared = sessions_.read("svc", 300000).value();
  EXPECT_EQ(cleared.start, 300000u);
  EXPECT_FALSE(cleared.reset);
  auto older = sessions_.read("svc", 1).value();
  EXPECT_TRUE(older.reset);
  EXPECT_TRUE(older.bytes.empty());
}

TEST_F(TerminalTest, WriteReachesTheChildAndChecksGenerationFirst) {
  const uint64_t gen = open("svc");
  ASSERT_TRUE(sessions_.write("svc", gen, {'l', 's', '\n'}).ok());
  char buf[8] = {};
  ASSERT_EQ(::read(slave_.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "ls\n");
  EXPECT_TRUE(sessions_.write("svc", gen, {}).ok());

  EXPECT_EQ(sessions_.write("nope", gen, {'x'}).error(), "terminal session is unavailable");
  EXPECT_EQ(sessions_.write("svc", gen + 1, {'x'}).error(), "terminal session was replaced");
  sessions_.mark_ended("svc", gen);
  EXPECT_EQ(sessions_.write("svc", gen, {'x'}).error(), "terminal session has ended");
  // A stale generation wins over the ended session.
  EXPECT_EQ(sessions_.write("svc", gen + 1, {'x'}).error(), "terminal session was replaced");
  EXPECT_EQ(count_events("category", "stale_generation", 2), 2u);
}

TEST_F(TerminalTest, WriteToAChildThatDoesNotReadTimesOut) {
  const uint64_t gen = open("svc");
  std::vector<uint8_t> big(1 << 20, 'x');
  const auto begun = std::chrono::steady_clock::now();
  auto r = sessions_.write("svc", gen, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "terminal write timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1900ms);
}

TEST_F(TerminalTest, ResizeSetsTheWindowSignalsTheGroupAndRefusesZero) {
  // The session's pid leads a group of its own: the resize tells that group.
  Child child({"/bin/sh", "-c",
               "trap 'echo winch; exit 0' WINCH; echo ready; while :; do sleep 0.05; done"});
  ASSERT_EQ(child.read_line(5s), "ready");
  const uint64_t gen = open("svc", child.pid());
  ASSERT_TRUE(sessions_.resize("svc", gen, 120, 40).ok());
  winsize size{};
  ASSERT_EQ(ioctl(slave_.get(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_col, 120);
  EXPECT_EQ(size.ws_row, 40);
  EXPECT_EQ(child.read_line(5s), "winch");
  EXPECT_TRUE(child.wait(5s).has_value());
  EXPECT_EQ(sessions_.resize("svc", gen, 0, 40).error(), "terminal size must be positive");
  EXPECT_EQ(sessions_.resize("svc", gen, 80, 0).error(), "terminal size must be positive");
  EXPECT_EQ(sessions_.resize("svc", gen + 1, 0, 0).error(), "terminal session was replaced");
  EXPECT_EQ(sessions_.resize("x", gen, 80, 24).error(), "terminal session is unavailable");
}

TEST_F(TerminalTest, ReplacementTakesTheNextGenerationAndOldEndsChangeNothing) {
  const uint64_t first = open("svc");
  platform::UniqueFd first_slave = std::move(slave_);
  const uint64_t second = open("svc");
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(count_events("state", "replaced", 1), 1u);
  sessions_.mark_ended("svc", first);
  EXPECT_TRUE(sessions_.read("svc", 0)->alive);
  EXPECT_EQ(sessions_.session_pid("svc"), 4242);
  EXPECT_EQ(sessions_.close("svc"), 4242);
  EXPECT_FALSE(sessions_.read("svc", 0).has_value());
  EXPECT_FALSE(sessions_.close("svc").has_value());
}

TEST_F(TerminalTest, EndOfOutputEndsTheSession) {
  open("svc");
  feed("svc", "bye", 3);
  slave_.reset();  // the last slave descriptor: the reader sees EIO
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sessions_.read("svc", 0)->alive) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  auto chunk = sessions_.read("svc", 0).value();
  EXPECT_EQ(std::string(chunk.bytes.begin(), chunk.bytes.end()), "bye");
  EXPECT_EQ(count_events("category", "read"), 0u);  // EIO is not a transport error
}

TEST_F(TerminalTest, LiveRunnersAreThoseWithTheExactPrefix) {
  open("runner:1");
  platform::UniqueFd keep = std::move(slave_);
  open("runner2");
  EXPECT_EQ(sessions_.live_runner_sessions(), std::vector<int32_t>{4242});
  sessions_.mark_ended("runner:1", sessions_.read("runner:1", 0)->generation);
  EXPECT_TRUE(sessions_.live_runner_sessions().empty());
}

}  // namespace
}  // namespace harbrine::testing

namespace harbrine::testing {
namespace {

// Against a plain model of "the newest `limit` bytes", through growth steps,
// wrap-arounds and appends larger than the limit.
TEST(ByteRing, GrowsWithWhatItHoldsAndKeepsTheNewestBytes) {
  constexpr size_t kLimit = 10000;
  ByteRing ring(kLimit);
  EXPECT_EQ(ring.capacity(), 0u);
  std::string model;
  uint8_t next = 0;
  for (size_t n : {100u, 0u, 3000u, 1500u, 4000u, 2500u, 9999u, 7u, 12000u, 5u, 6000u}) {
    std::vector<uint8_t> chunk(n);
    for (auto& b : chunk) b = next++;
    ring.append(chunk.data(), chunk.size());
    model.append(chunk.begin(), chunk.end());
    if (model.size() > kLimit) model.erase(0, model.size() - kLimit);
    ASSERT_EQ(ring.size(), model.size()) << n;
    const auto all = ring.copy_from(0);
    ASSERT_EQ(std::string(all.begin(), all.end()), model) << n;
    const auto tail = ring.copy_from(model.size() / 2);
    ASSERT_EQ(std::string(tail.begin(), tail.end()), model.substr(model.size() / 2)) << n;
    EXPECT_LE(ring.capacity(), kLimit);
  }
  ByteRing quiet(kTerminalRingBytes);
  const std::string line = "a quiet line\n";
  for (int i = 0; i < 60; ++i)
    quiet.append(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  EXPECT_LE(quiet.capacity(), 4096u);
}

TEST(ByteRing, LinesStartAtTheLineFeedBeforeTheNewestLines) {
  struct Case {
    std::string text;
    size_t skip;
    uint64_t lines;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 0, 1, "c\n"},  // the last line feed ends the last line
      {"a\nb\nc\n", 0, 2, "b\nc\n"},    {"a\nb\nc\n", 0, 3, "a\nb\nc\n"},
      {"a\nb\nc\n", 0, 9, "a\nb\nc\n"}, {"a\nb\nc", 0, 1, "c"},  // an unfinished line counts
      {"a\nb\nc", 0, 2, "b\nc"},        {"abc", 0, 1, "abc"},
      {"\n\n\n", 0, 2, "\n\n"},         {"a\nb\nc\n", 4, 1, "c\n"},
      {"a\nb\nc\n", 4, 2, "c\n"},  // nothing before the reader's own cursor
      {"a\nb\nc\n", 6, 1, ""},          {"a\nb", 0, 0, ""},
  };
  for (const auto& c : cases) {
    ByteRing ring(64);
    ring.append(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    const auto got = ring.copy_from(ring.lines_start(c.skip, c.lines));
    EXPECT_EQ(std::string(got.begin(), got.end()), c.tail) << c.text << " skip " << c.skip;
  }
  // Across the seam of a full ring that has wrapped.
  ByteRing ring(8);
  const std::string text = "xxxxxx12\n34\n5";
  ring.append(reinterpret_cast<const uint8_t*>(text.data()), 6);
  ring.append(reinterpret_cast<const uint8_t*>(text.data()) + 6, text.size() - 6);
  const auto wrapped = ring.copy_from(ring.lines_start(0, 2));
  EXPECT_EQ(std::string(wrapped.begin(), wrapped.end()), "34\n5");
}

}  // namespace
}  // namespace harbrine::testing
