// A crash at any moment of a commit must leave either the old or the new
// document: a child commits in a loop and is killed with SIGKILL at a random
// moment, again and again, and each time the store must reopen cleanly,
// with nothing half-written left in its folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_owner.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using testing::names_in;

const std::vector<std::string> kDocumentAndLock = {"config-owner.lock", "config.json"};

TEST(CrashSafety, KilledCommitsLeaveTheOldOrTheNewDocument) {
  testing::TempDir dir;
  const fs::path doc = dir / "config.json";
  std::mt19937 rng(std::random_device{}());
  uint64_t acknowledged = 0;
  const auto started = std::chrono::steady_clock::now();
  int kills = 0;
  for (; kills < 100 && std::chrono::steady_clock::now() - started < std::chrono::seconds(18);
       ++kills) {
    uint64_t last_ack = acknowledged;
    {
      testing::Child child(
          {testing::child_program("config_child"), "commit-loop", doc, "test.harbrine"});
      // Wait for the first acknowledgement, so the kill lands inside the loop.
      auto line = child.read_line(std::chrono::seconds(20));
      ASSERT_TRUE(line.has_value()) << "the committing child never acknowledged a commit";
      ASSERT_EQ(line->rfind("error", 0), std::string::npos) << *line;
      last_ack = std::stoull(*line);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      child.kill(SIGKILL);
      ASSERT_TRUE(child.wait(std::chrono::seconds(10)).has_value());
      while (auto more = child.read_line(std::chrono::milliseconds(200)))
        last_ack = std::stoull(*more);
    }
    auto owner = open_config_owner_at(doc, "test.harbrine");
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    // Whatever the kill left half-written was cleared by the reopening.
    ASSERT_EQ(names_in(dir.path()), kDocumentAndLock) << "after kill " << kills;
    auto state = snapshot_owner_state(**owner);
    ASSERT_FALSE(state.recovery_required) << "kill " << kills << " left an unreadable document";
    const uint64_t on_disk = std::stoull(state.native.revision);
    ASSERT_TRUE(on_disk == last_ack || on_disk == last_ack + 1)
        << "on disk " << on_disk << ", last acknowledged " << last_ack;
    auto next = bump_config_revision(**owner);
    ASSERT_TRUE(next.ok()) << next.error().message;
    acknowledged = on_disk + 1;
  }
  EXPECT_GE(kills, 20);
  EXPECT_EQ(names_in(dir.path()), kDocumentAndLock);
}

}  // namespace
}  // namespace harbrine
