// The retained output of a service as its readers get it: the ring for the
// page, and the bounded plain snapshot the MCP tools read, over a pty pair
// the test feeds itself so every byte is exact.
#include "runtime/service_logs.h"

#include <termios.h>

#include "fixture.h"
#include "runtime/pty.h"

namespace harbrine::testing {
namespace {

class ServiceLogsTest : public RuntimeTest {
 protected:
  // A started, owned service with a terminal session whose slave the test
  // keeps (raw mode: no line-feed translation). No child: pid 0, so the
  // teardown signals nobody.
  void open_service(const std::string& id) {
    ServiceRuntime record;
    record.process_status = ProcessStatus::Running;
    seed_run(id, std::move(record));
    auto pair = open_pty_pair();
    ASSERT_TRUE(pair.ok());
    termios raw{};
    tcgetattr(pair->child_stdin.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(pair->child_stdin.get(), TCSANOW, &raw);
    slave_ = std::move(pair->child_stdin);
    fed_ = seen_ = 0;
    ASSERT_TRUE(manager_->terminals()
                    .register_session(
                        id, 0, std::move(pair->master),
                        {Scope(ScopeKind::Terminal, id), Scope(ScopeKind::Service, id)}, "run-1")
                    .ok());
  }

  void feed(const std::string& id, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(slave_.get(), bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
      // The pty's input queue is small: let the reader drain it as it goes.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (total(id) < fed_ + done) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reader did not catch up";
        std::this_thread::sleep_for(1ms);
      }
    }
    fed_ += bytes.size();
  }

  // Polls from the last end seen, so the polling itself is never a reset.
  uint64_t total(const std::string& id) {
    return seen_ = manager_->terminals().read(id, seen_)->end;
  }

  void ring_lines(const std::string& id, size_t n, const std::string& text) {
    for (size_t i = 0; i < n; ++i) {
      append_log_line(manager_->logs(), id, LogLine{"system", text + std::to_string(i), {}, 7});
    }
  }

  static std::vector<std::string> texts(const ServiceLogSnapshot& snap) {
    std::vector<std::string> out;
    for (const auto& l : snap.lines) out.push_back(l.text);
    return out;
  }

  platform::UniqueFd slave_;
  uint64_t fed_ = 0;
  uint64_t seen_ = 0;
};

TEST(RecentPlainLines, NewestFirstWithoutTerminatorsOrEscapes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(recent_plain_lines("a\nb\r\nc\n", 2), (V{"c", "b"}));
  EXPECT_EQ(recent_plain_lines("a\nb\r\nc", 5), (V{"c", "b", "a"}));
  EXPECT_EQ(recent_plain_lines("\x1b[31merror\x1b[0m: port 3000 in use\n", 40),
            (V{"error: port 3000 in use"}));
  EXPECT_EQ(recent_plain_lines("\n\n", 5), (V{"", ""}));
  EXPECT_EQ(recent_plain_lines("", 5), V{});
  EXPECT_EQ(recent_plain_lines("a\nb", 0), V{});
}

TEST_F(ServiceLogsTest, SnapshotOfAServiceWithoutCapturedOutputHasNoLines) {
  auto unknown = service_log_snapshot(*manager_, "nobody", 100);
  EXPECT_FALSE(unknown.available);
  EXPECT_FALSE(unknown.truncated);
  EXPECT_TRUE(unknown.lines.empty());
  EXPECT_EQ(unknown.status.generation, 0u);
  EXPECT_EQ(unknown.status.service_id, "nobody");
  EXPECT_TRUE(unknown.status.config_matches);

  ServiceRuntime adopted;
  adopted.process_status = ProcessStatus::Adopted;
  adopted.ownership = Ownership::Adopted;
  adopted.adopted_pids = {4242};
  seed_run("adopted", std::move(adopted));
  ring_lines("adopted", 3, "note ");
  auto snap = service_log_snapshot(*manager_, "adopted", 100);
  EXPECT_FALSE(snap.available);
  EXPECT_TRUE(snap.lines.empty());
  EXPECT_GT(snap.status.generation, 0u);

  // Started and owned but without a session: the ring alone, available.
  seed_run("owned", ServiceRuntime{});
  ring_lines("owned", 2, "note ");
  auto owned = service_log_snapshot(*manager_, "owned", 100);
  EXPECT_TRUE(owned.available);
  EXPECT_EQ(texts(owned), (std::vector<std::string>{"note 0", "note 1"}));
  EXPECT_FALSE(owned.truncated);
}

TEST_F(ServiceLogsTest, SnapshotBounds) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    size_t ring;         // ring lines "note N"
    std::string output;  // terminal bytes
    size_t limit;
    size_t lines;                    // lines returned
    std::string first, last;         // their first and last text
    std::vector<size_t> sizes = {};  // byte sizes of the first lines, when given
    bool truncated = true;
  };
  std::string three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred += "t" + std::to_string(i) + "\r\n";
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
  const std::vector<Case> cases = {
      {"ring then terminal", 2, "one\ntwo\n", 100, 4, "note 0", "two", {}, false},
      {"newest terminal lines push the notes out", 50, three_hundred, 100, 100, "t200", "t299"},
      {"overwrites: what follows the last CR",
       0,
       "abc\rdef\r\r\n",
       100,
       1,
       "def",
       "def",
       {},
       false},
      {"escapes removed", 0, "\x1b[1;32mready\x1b[0m\n", 10, 1, "ready", "ready", {}, false},
      {"a long line cut to 4096 bytes", 0, std::string(5000, 'x') + "\n", 10, 1,
       std::string(4096, 'x'), std::string(4096, 'x')},
      {"the cut steps back out of a character", 0, std::string(4095, 'x') + euro + "\n", 10, 1,
       std::string(4095, 'x'), std::string(4095, 'x')},
      {"64 KiB in all",
       0,
       wide,
       200,
       66,
       std::string(536, 'a' + 134 % 26),
       std::string(1000, 'a' + 199 % 26),
       {536, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("svc-") + std::to_string(&c - cases.data());
    open_service(id);
    ring_lines(id, c.ring, "note ");
    feed(id, c.output);
    auto snap = service_log_snapshot(*manager_, id, c.limit);
    EXPECT_TRUE(snap.available);
    EXPECT_EQ(snap.truncated, c.truncated);
    ASSERT_EQ(snap.lines.size(), c.lines);
    EXPECT_EQ(snap.lines.front().text, c.first);
    EXPECT_EQ(snap.lines.back().text, c.last);
    for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(snap.lines[i].text.size(), c.sizes[i]);
    for (const auto& l : snap.lines) {
      EXPECT_TRUE(l.spans.empty());
      if (l.stream == "terminal") {
        EXPECT_EQ(l.ts, 0u);
      }
    }
  }
}

TEST_F(ServiceLogsTest, ClearEmptiesTheRingAndTheTerminalSoOldCursorsReset) {
  open_service("svc");
  ring_lines("svc", 3, "note ");
  feed("svc", "hello\n");
  EXPECT_EQ(
      json::write_compact(get_service_logs(*manager_, "svc")).find("note 2") != std::string::npos,
      true);
  clear_service_logs(*manager_, "svc");
  EXPECT_EQ(json::write_compact(get_service_logs(*manager_, "svc")), "[]");
  auto old = manager_->terminals().read("svc", 0);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->reset);
  EXPECT_TRUE(old->bytes.empty());
  EXPECT_EQ(old->start, 6u);
  auto at_end = manager_->terminals().read("svc", 6);
  EXPECT_FALSE(at_end->reset);
  auto snap = service_log_snapshot(*manager_, "svc", 100);
  EXPECT_TRUE(snap.lines.empty());
  EXPECT_TRUE(snap.truncated);  // the ring no longer starts at the first byte
  // Unknown keys are no error.
  clear_service_logs(*manager_, "nobody");
  EXPECT_EQ(json::write_compact(get_service_logs(*manager_, "nobody")), "[]");
}

}  // namespace
}  // namespace harbrine::testing
