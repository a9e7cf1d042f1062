// The file-system wrappers under the durable writers, and the fault seam the
// writers' tests rely on: a seam that fires on the wrong call, or calls the
// system anyway, would make those tests prove nothing.
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/os_error.h"
#include "support/support.h"

namespace harbrine::platform {
namespace {

using harbrine::testing::read_file;
using harbrine::testing::TempDir;
using harbrine::testing::write_file;

class FsTest : public ::testing::Test {
 protected:
  // Faults are set through free functions and outlive the fixture object, so an unfired or sticky
  // one would otherwise hit the next test.
  void TearDown() override { clear_faults(); }

  // Opens a fresh file for writing in the temporary folder.
  int open_new(const std::string& name) {
    const int fd = open_file((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT rather than ASSERT, because ASSERT can return only from a void function. The open
    // itself goes through the seam, so call this before arming an Open fault meant for something
    // else.
    EXPECT_GE(fd, 0) << last_os_error();
    return fd;
  }

  TempDir dir_;
};

TEST(OsError, TextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
  // For an unknown number the C library's own text already includes it, so it appears twice.
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  errno = EACCES;
  EXPECT_EQ(last_os_error(), "Permission denied (os error 13)");
}

TEST_F(FsTest, OpenAlwaysSetsCloseOnExec) {
  const int fd = open_new("a");
  ASSERT_GE(fd, 0);
  // open_new does not pass O_CLOEXEC, so the flag can only have been added by open_file. Without
  // it, a program started later would inherit the descriptor.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  EXPECT_EQ(open_file((dir_ / "missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsTest, WriteAllWritesEverything) {
  const int fd = open_new("big");
  // The size is 3145745 bytes; the extra 17 keep it from being a whole number of pages or of usual
  // buffer sizes.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats. A piece lost or
  // moved by anything but a multiple of 256 bytes changes the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  EXPECT_EQ(write_all(fd, bytes), 0);
  // An empty write succeeds and adds nothing, as the comparison at the end confirms.
  EXPECT_EQ(write_all(fd, ""), 0);
  EXPECT_EQ(full_sync(fd), 0);
  close(fd);
  EXPECT_EQ(read_file(dir_ / "big"), bytes);
}

TEST_F(FsTest, EachOperationHasItsOwnFault) {
  // Every wrapper, called on something that would succeed, so a -1 can only
  // come from the seam.
  write_file(dir_ / "src", "x");
  const int fd = open_new("f");
  const int folder = open_file(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const std::string src = dir_ / "src";
  const std::string dst = dir_ / "dst";
  // The closures capture the locals by reference and run many times, so each must leave the folder
  // fit for the next call.
  const std::map<FsOp, std::function<int()>> calls = {
      {FsOp::Open,
       [&] {
         const int f = open_file(src.c_str(), O_RDONLY);
         if (f >= 0) close(f);
         return f < 0 ? -1 : 0;
       }},
      {FsOp::Write, [&] { return write_all(fd, "abc"); }},
      {FsOp::Sync, [&] { return full_sync(fd); }},
      {FsOp::SyncFolder, [&] { return sync_folder(folder); }},
      {FsOp::Rename,
       [&] {
         const int rc = rename_file(src.c_str(), dst.c_str());
         // Moves the file back, since the open, the exchange and later renames all need "src" to
         // exist.
         if (rc == 0) rename_file(dst.c_str(), src.c_str());
         return rc;
       }},
      {FsOp::Exchange,
       [&] {
         // Both names must exist for an exchange. Afterwards both still do, and only their
         // contents have swapped, which none of the other calls depends on.
         write_file(dir_ / "other", "");
         return exchange_names(folder, "src", "other");
       }},
  };
  for (const auto& [faulted, unused] : calls) {
    SCOPED_TRACE(static_cast<int>(faulted));
    inject_fault(faulted, EIO);
    for (const auto& [op, call] : calls) {
      // The faulted operation is left for last: the others must all succeed while its fault is
      // armed, which shows that they neither trigger it nor use it up.
      if (op == faulted) continue;
      EXPECT_EQ(call(), 0) << "op " << static_cast<int>(op) << ": " << last_os_error();
    }
    // Cleared so that the EIO below can only have been set by the faulted call.
    errno = 0;
    EXPECT_EQ(calls.at(faulted)(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(calls.at(faulted)(), 0) << "a one-shot fault fires once";
  }
  close(fd);
  close(folder);
}

// Looks at side effects, not just return values: a real open would have created the file, a real
// write would have left four bytes, and a real rename would have moved "a".
TEST_F(FsTest, FaultedCallNeverReachesTheSystem) {
  inject_fault(FsOp::Open, ENOSPC);
  EXPECT_EQ(open_file((dir_ / "new").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));

  // The Open fault above fired once and is spent, so this open succeeds.
  const int fd = open_new("f");
  inject_fault(FsOp::Write, EIO);
  EXPECT_EQ(write_all(fd, "lost"), -1);
  close(fd);
  EXPECT_EQ(read_file(dir_ / "f"), "");

  write_file(dir_ / "a", "a");
  inject_fault(FsOp::Rename, EXDEV);
  EXPECT_EQ(rename_file((dir_ / "a").c_str(), (dir_ / "b").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b"));
}

TEST_F(FsTest, SkipStickyAndClear) {
  const int fd = open_new("f");
  // With a skip of 2, the first and second syncs pass, the third fails, and the fourth passes
  // again because the fault is not sticky.
  inject_fault(FsOp::Sync, EIO, /*skip=*/2);
  EXPECT_EQ(full_sync(fd), 0);
  EXPECT_EQ(full_sync(fd), 0);
  EXPECT_EQ(full_sync(fd), -1);
  EXPECT_EQ(full_sync(fd), 0);

  // A sticky fault still honours its skip: one sync passes, then each one fails until
  // clear_faults.
  inject_fault(FsOp::Sync, ENOSPC, /*skip=*/1, /*sticky=*/true);
  EXPECT_EQ(full_sync(fd), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(full_sync(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
  clear_faults();
  EXPECT_EQ(full_sync(fd), 0);
  close(fd);
}

TEST_F(FsTest, RenameNoReplaceRefusesAnExistingTarget) {
  write_file(dir_ / "from", "new");
  write_file(dir_ / "to", "old");
  // The refusal must leave both files as they were, so that the caller can still decide what to do
  // with "from".
  EXPECT_EQ(rename_noreplace((dir_ / "from").c_str(), (dir_ / "to").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir_ / "from"), "new");
  EXPECT_EQ(read_file(dir_ / "to"), "old");

  EXPECT_EQ(rename_noreplace((dir_ / "from").c_str(), (dir_ / "fresh").c_str()), 0)
      << last_os_error();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "from"));
  EXPECT_EQ(read_file(dir_ / "fresh"), "new");

  // rename_file, by contrast, replaces.
  EXPECT_EQ(rename_file((dir_ / "fresh").c_str(), (dir_ / "to").c_str()), 0);
  EXPECT_EQ(read_file(dir_ / "to"), "new");
}

TEST_F(FsTest, SyncAndCloseReportsTheFlushFailureAndStillCloses) {
  int fd = open_new("f");
  EXPECT_TRUE(sync_and_close(fd).ok());
  // F_GETFD fails on a closed descriptor. No file may be opened between the close and this check,
  // because the number could be given out again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  fd = open_new("g");
  inject_fault(FsOp::Sync, EIO);
  // The status must carry the error of the failed sync even though the descriptor is closed
  // afterwards.
  const Status st = sync_and_close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Input/output error (os error 5)");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // EBADF shows that fcntl failed because the descriptor is closed, not for another reason.
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FsTest, SyncFolderPath) {
  EXPECT_TRUE(sync_folder_path(dir_.path()).ok());

  const Status missing = sync_folder_path(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Syncing a plain file would succeed, so the path has to be refused as not being a folder before
  // the sync is reached.
  write_file(dir_ / "plain", "");
  const Status not_folder = sync_folder_path(dir_ / "plain");
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error(), "Not a directory (os error 20)");

  // The folder exists and can be opened, so this error comes from the sync step itself, unlike the
  // two above.
  inject_fault(FsOp::SyncFolder, EIO);
  const Status faulted = sync_folder_path(dir_.path());
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace harbrine::platform
