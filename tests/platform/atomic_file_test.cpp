// The store and the journal replace their files only through this writer, so
// each failure stage must keep its promise: NotWritten and Refused leave the
// target as it was and no temporary file behind; FolderNotSynced means the new
// bytes are already in place. The fault seam makes each stage fail on demand.
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/os_error.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine::platform {
namespace {

namespace fs = std::filesystem;
using Stage = AtomicWriteFailure::Stage;
using harbrine::testing::read_file;
using harbrine::testing::ScopedUmask;
using harbrine::testing::TempDir;
using harbrine::testing::write_file;

// The listing holds a descriptor of its own while it runs, so each count includes it. Two counts
// can be compared for equality, but neither is the exact number open outside this function.
size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so whatever TempDir may hold open is already
  // part of the baseline.
  void SetUp() override { fds_before_ = open_fd_count(); }
  // Applies two checks to each test of the fixture, the failing writes included: no temporary file
  // remains and the descriptor count is back at its baseline. Faults are cleared first because
  // they are armed through free functions and do not end with the fixture object.
  void TearDown() override {
    platform::clear_faults();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
  }

  // Names of temporary files left in the folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename();
      // The prefix has to match the names the writer gives its temporary files. With another
      // prefix the list would stay empty whatever was left behind.
      if (name.starts_with(".tmp")) names.push_back(name);
    }
    return names;
  }

  // Must stay declared before target_, whose initializer uses it: members are initialized in the
  // order of declaration.
  TempDir dir_;
  fs::path target_ = dir_ / "config.json";
  size_t fds_before_ = 0;
};

TEST_F(AtomicFileTest, CreatesAndReplaces) {
  ASSERT_TRUE(atomic_write_file(target_, "first").ok());
  EXPECT_EQ(read_file(target_), "first");
  // Empty content is a real replacement: the five bytes of "first" must go, not be kept because
  // there is nothing to write.
  ASSERT_TRUE(atomic_write_file(target_, "").ok());
  EXPECT_EQ(read_file(target_), "");
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(atomic_write_file(target_, big).ok());
  EXPECT_EQ(read_file(target_), big);
}

TEST_F(AtomicFileTest, ModeGoesThroughTheUmask) {
  // The expected modes hold only under this umask, so it is fixed here rather than taken from
  // whoever starts the tests.
  ScopedUmask umask(022);
  struct Case {
    mode_t requested;
    mode_t expected;
  };
  // The umask 022 clears the write bits of group and others. 0666 therefore becomes 0644, while
  // the other three requests have neither bit set and come through unchanged.
  for (const Case& c : {Case{0600, 0600}, Case{0644, 0644}, Case{0666, 0644}, Case{0640, 0640}}) {
    // The mode is printed in decimal, so 0600 gives "mode384". Separate names make each case
    // create a file instead of replacing the previous one.
    const fs::path path = dir_ / ("mode" + std::to_string(c.requested));
    ASSERT_TRUE(atomic_write_file(path, "x", {}, c.requested).ok());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also carries the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.requested;
  }
  // A replacement gets the mode it asks for, not the old file's.
  const fs::path replaced = dir_ / "replaced";
  ASSERT_TRUE(atomic_write_file(replaced, "x", {}, 0644).ok());
  // The second mode is narrower than the first, so a mode carried over from the old file would
  // show up as 0644.
  ASSERT_TRUE(atomic_write_file(replaced, "y", {}, 0600).ok());
  struct stat st {};
  ASSERT_EQ(stat(replaced.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicFileTest, FailureBeforeTheRenameLeavesTheTargetUntouched) {
  struct Case {
    const char* name;
    FsOp op;
    int err;
  };
  for (const Case& c : {Case{"open", FsOp::Open, EACCES}, Case{"write", FsOp::Write, ENOSPC},
                        Case{"sync", FsOp::Sync, EIO}, Case{"rename", FsOp::Rename, EXDEV}}) {
    SCOPED_TRACE(c.name);
    write_file(target_, "old");
    // With no skip given, the fault hits the first call of its kind. For "open" that is the
    // temporary file's open, not the later one of the folder.
    platform::inject_fault(c.op, c.err);
    const auto r = atomic_write_file(target_, "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, Stage::NotWritten);
    EXPECT_EQ(r.error().detail, os_error_text(c.err));
    EXPECT_EQ(read_file(target_), "old");
    // Checked in each round so that a leftover is reported under the stage that caused it.
    // TearDown sees only what remains at the end.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    platform::clear_faults();
  }
}

// Takes the error from the kernel instead of the seam: renaming a regular file onto a folder fails
// with EISDIR, and that error must still be the one reported once the temporary file has been
// removed.
TEST_F(AtomicFileTest, RealRenameFailure) {
  // A non-empty folder in the target's place cannot be renamed over.
  fs::create_directory(target_);
  write_file(target_ / "inside", "kept");
  const auto r = atomic_write_file(target_, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stage, Stage::NotWritten);
  EXPECT_EQ(r.error().detail, os_error_text(EISDIR));
  EXPECT_EQ(read_file(target_ / "inside"), "kept");
}

// The writer does not create parent folders. Here two levels are missing, and the ENOENT of the
// system is passed on as text.
TEST_F(AtomicFileTest, MissingFolderIsNotWritten) {
  const auto r = atomic_write_file(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stage, Stage::NotWritten);
  EXPECT_EQ(r.error().detail, "No such file or directory (os error 2)");
}

TEST_F(AtomicFileTest, HookSeesTheSyncedBytesAndCanRefuse) {
  write_file(target_, "old");
  std::string seen;
  const auto r = atomic_write_file(target_, "new bytes", [&](int fd) -> std::optional<std::string> {
    char buf[64] = {};
    // The hook's descriptor must be readable as well as writable. pread takes an explicit offset
    // of 0, so it finds the first byte wherever writing left the file position, and it does not
    // move that position.
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    // A failed read gives -1, which must not be turned into a huge length. It leaves `seen` empty,
    // and the comparison below then fails.
    seen.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return "config.json was changed by another writer";
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stage, Stage::Refused);
  EXPECT_EQ(r.error().detail, "config.json was changed by another writer");
  EXPECT_EQ(seen, "new bytes");
  EXPECT_EQ(read_file(target_), "old");

  bool called = false;
  // nullopt from the hook means no objection, so the replacement goes ahead.
  ASSERT_TRUE(atomic_write_file(target_, "accepted", [&](int) -> std::optional<std::string> {
                called = true;
                return std::nullopt;
              }).ok());
  EXPECT_TRUE(called);
  EXPECT_EQ(read_file(target_), "accepted");
}

TEST_F(AtomicFileTest, FolderSyncFailureComesAfterTheNewBytesAreInPlace) {
  struct Case {
    const char* name;
    FsOp op;
    int skip;  // the temporary file's open comes first
  };
  for (const Case& c :
       {Case{"folder sync", FsOp::SyncFolder, 0}, Case{"folder open", FsOp::Open, 1}}) {
    SCOPED_TRACE(c.name);
    write_file(target_, "old");
    // In the "folder open" case a skip of 1 lets the temporary file's open pass and fails the
    // second open, the folder's. With 0 the write would stop before the rename, as NotWritten.
    platform::inject_fault(c.op, EIO, c.skip);
    const auto r = atomic_write_file(target_, "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, Stage::FolderNotSynced);
    EXPECT_EQ(r.error().detail, "Input/output error (os error 5)");
    EXPECT_EQ(read_file(target_), "new");
    platform::clear_faults();
  }
}

TEST_F(AtomicFileTest, NameCollisionDrawsAgainButNotForever) {
  // This fault fires once: the first name is reported as taken, and the open of the next name goes
  // through.
  platform::inject_fault(FsOp::Open, EEXIST);
  ASSERT_TRUE(atomic_write_file(target_, "second name").ok());
  EXPECT_EQ(read_file(target_), "second name");

  // Now each open reports a taken name, so the writer must give up after a bounded number of
  // draws; otherwise this call would not return.
  platform::inject_fault(FsOp::Open, EEXIST, 0, /*sticky=*/true);
  const auto r = atomic_write_file(target_, "never");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stage, Stage::NotWritten);
  EXPECT_EQ(r.error().detail, os_error_text(EEXIST));
  // The open fault is still armed here, so this read relies on read_file not opening through the
  // seam. TearDown disarms it.
  EXPECT_EQ(read_file(target_), "second name");
}

}  // namespace
}  // namespace harbrine::platform
