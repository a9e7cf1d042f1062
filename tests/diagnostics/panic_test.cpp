// The panic marker is written from a dying thread with nothing to fall back
// on: it must be exactly the record the next open checks, written once, and
// only while recording is on and the journal is not halted.
#include "diagnostics/panic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/fatal.h"
#include "diagnostics/records.h"
#include "diagnostics/session.h"
#include "diagnostics/storage.h"
#include "support/support.h"

namespace harbrine::diagnostics {
namespace {

namespace fs = std::filesystem;

struct Flags {
  std::atomic<bool> enabled{true};
  std::atomic<bool> halted{false};
  std::atomic<uint64_t> epoch{1};
};

class PanicMarker : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");                 // the child must see this TempDir
    ASSERT_TRUE(write_at(folder(), Pool::Metadata, 0, "x"));  // the journal made it
  }
  std::string folder() const { return dir_.path().string(); }
  PanicSource source(const std::shared_ptr<Flags>& f, std::string session = "r1700-3") {
    return PanicSource{f, &f->enabled, &f->halted, &f->epoch, std::move(session)};
  }
  // The hook's descriptor of "metadata" must not leak into children.
  bool metadata_descriptor_closes_on_exec() {
    const fs::path target = fs::canonical(dir_ / "metadata");
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec) != target) continue;
      const int fd = std::stoi(entry.path().filename().string());
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return false;
      found = true;
    }
    return found;
  }
  std::string marker() {
    return testing::read_file(dir_ / "metadata").substr(kPanicMarkerOffset, kPanicMarkerSize);
  }
  testing::TempDir dir_;
};

TEST_F(PanicMarker, AFatalErrorLeavesTheRecordTheOpenMatches) {
  EXPECT_EXIT(
      {
        auto f = std::make_shared<Flags>();
        f->epoch = 7;
        if (!install_panic_marker(source(f), folder())) ::_exit(3);
        fatal("broken on purpose");
      },
      ::testing::ExitedWithCode(101), "broken on purpose");
  const std::string content = testing::read_file(dir_ / "metadata");
  EXPECT_EQ(content.size(), 65'536u);
  EXPECT_TRUE(panic_marker_matches(content, 7, "r1700-3"));
  EXPECT_FALSE(panic_marker_matches(content, 8, "r1700-3"));
  EXPECT_FALSE(panic_marker_matches(content, 7, "r1700-4"));
  // Read by the layout alone: magic, length, sequence, zero padding.
  const std::string m = marker();
  EXPECT_EQ(m.substr(0, 4), "HD01");
  EXPECT_EQ(get_u32_le(m.data() + 4), 7u);
  EXPECT_EQ(get_u64_le(m.data() + 8), 7u);
  EXPECT_EQ(m.substr(24, 7), "r1700-3");
  EXPECT_EQ(m.substr(31), std::string(kPanicMarkerSize - 31, '\0'));
}

TEST_F(PanicMarker, WrittenOnceAndOnlyWhileEnabledAndNotHalted) {
  EXPECT_EXIT(
      {
        auto f = std::make_shared<Flags>();
        if (!install_panic_marker(source(f), folder())) ::_exit(3);
        if (!metadata_descriptor_closes_on_exec()) ::_exit(6);
        const FatalHook hook = install_fatal_hook(nullptr);
        f->enabled = false;
        hook("while paused");  // no marker, and the once-flag is not used up
        if (testing::read_file(dir_ / "metadata").size() > kPanicMarkerOffset + 4 &&
            marker().substr(0, 4) == "HD01") {
          ::_exit(4);
        }
        f->enabled = true;
        f->halted = true;
        hook("while halted");
        if (marker().substr(0, 4) == "HD01") ::_exit(5);
        f->halted = false;
        f->epoch = 2;
        hook("first");
        f->epoch = 3;
        hook("second");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(panic_marker_matches(testing::read_file(dir_ / "metadata"), 2, "r1700-3"));
}

TEST_F(PanicMarker, NoHookWithoutTheFileOrWithALongSession) {
  auto f = std::make_shared<Flags>();
  testing::TempDir empty;
  EXPECT_FALSE(install_panic_marker(source(f), empty.path().string()));
  EXPECT_FALSE(install_panic_marker(source(f, std::string(65, 's')), folder()));
  EXPECT_EQ(install_fatal_hook(nullptr), nullptr);  // nothing was put in the chain
}

}  // namespace
}  // namespace harbrine::diagnostics
