// The install folder is replaced only by a completed swap: every refused
// package and every failure on the way leaves the installed tree exactly as
// it was, with no staging folder behind, since the next start runs from it.
#include "update/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "package_fixture.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::install_test_bundle;
using testing::make_tar_gz;
using testing::names_in;
using testing::PackageEntry;
using testing::read_file;
using testing::TempDir;
using testing::tree_listing;
using testing::write_file;
using T = PackageEntry::Type;

// Each test gets a temporary folder whose only entry is an installed bundle named app, so anything
// an install leaves beside it shows up in a listing of the parent.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { install_test_bundle(folder_, "old"); }
  // Faults are set through free functions rather than held by the fixture, so they are cleared
  // here even when an ASSERT ended the test early.
  void TearDown() override { platform::clear_faults(); }

  InstalledBundle bundle() {
    auto located = locate_installed_bundle(folder_ / "harbrine");
    EXPECT_TRUE(located) << located.error();
    return located ? std::move(located).value() : InstalledBundle{};
  }

  // The install fails with an "install:" error and changes nothing.
  void expect_refused(const std::string& package, uint64_t limit = kMaxUnpackedBytes) {
    // Taken anew on each call, so a package that was wrongly installed does not upset the
    // comparison for the next one. The ASSERT below leaves only this helper, and a caller's loop
    // goes on to its next case.
    const std::string before = tree_listing(folder_);
    Status status = install_bundle_archive(bundle(), package, limit);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("install: ", 0), 0u) << status.error();
    EXPECT_EQ(tree_listing(folder_), before);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"app"}) << "staging left behind";
  }

  // Declared before folder_, whose initializer uses it.
  TempDir dir_;
  fs::path folder_ = dir_ / "app";
};

TEST_F(BundleTest, OnlyAFolderWithOurBundleJsonIsABundle) {
  InstalledBundle found = bundle();
  EXPECT_EQ(found.folder, folder_);
  EXPECT_EQ(found.identifier, "com.norvate.harbrine");
  EXPECT_EQ(found.executable, "harbrine");

  struct Case {
    const char* name;
    const char* manifest;  // null: no bundle.json (a build tree, ~/bin)
  };
  // The last three are valid JSON with one field wrong or left out, so each field has to be
  // checked by itself.
  for (const Case& c : {
           Case{"none", nullptr},
           Case{"not json", "{identifier"},
           Case{"another identifier", R"({"identifier": "org.other", "executable": "harbrine"})"},
           Case{"another program", R"({"identifier": "com.norvate.harbrine", "executable": "x"})"},
           Case{"no executable", R"({"identifier": "com.norvate.harbrine"})"},
       }) {
    SCOPED_TRACE(c.name);
    // Removed first so that the null case finds no manifest; when the file is already gone, as in
    // the second case, fs::remove returns false without throwing.
    fs::remove(folder_ / "bundle.json");
    if (c.manifest) write_file(folder_ / "bundle.json", c.manifest);
    auto located = locate_installed_bundle(folder_ / "harbrine");
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().rfind("install: ", 0), 0u) << located.error();
  }
}

TEST_F(BundleTest, AGoodPackageReplacesTheFolderAtTheSamePath) {
  // A staging folder an interrupted install left, with a link out of it:
  // removed without following the link.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "keep");
  // The link sits one level down, so the clean-up meets it while descending; following it would
  // delete `keep`, which is read back below.
  fs::create_directories(dir_ / ".app.new-Ab12Cd" / "sub");
  fs::create_directory_symlink(outside, dir_ / ".app.new-Ab12Cd" / "sub" / "link");

  std::vector<PackageEntry> entries = bundle_entries("harbrine-0.2", "new");
  // Set-uid plus 0777 has to come out as 0755, while the 0700 of the folder after it has to stay:
  // modes are narrowed, not replaced by a fixed one.
  entries.push_back({"harbrine-0.2/lib/deep/data", T::File, "data", 04777, ""});
  entries.push_back({"harbrine-0.2/share/", T::Folder, "", 0700, ""});
  ASSERT_TRUE(install_bundle_archive(bundle(), make_tar_gz(entries)));

  // The archive's own top folder is dropped: harbrine-0.2/marker lands at app/marker.
  EXPECT_EQ(read_file(folder_ / "marker"), "new");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"app", "outside"}));
  EXPECT_EQ(read_file(outside / "keep"), "keep");
  struct stat st {};
  ASSERT_EQ(stat((folder_ / "lib/deep/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-id bits, nothing for others to write";
  EXPECT_EQ(st.st_uid, geteuid()) << "the archive's owners are not taken";
  ASSERT_EQ(stat((folder_ / "share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((folder_ / "harbrine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(locate_installed_bundle(folder_ / "harbrine"));
}

TEST_F(BundleTest, BadPackagesAreRefusedWhole) {
  // Appends to a complete bundle, so the offending entry follows good ones in the archive, and
  // nothing unpacked before the refusal may remain.
  auto with = [](std::vector<PackageEntry> extra) {
    std::vector<PackageEntry> entries = bundle_entries("top", "new");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  auto without = [](const std::string& path) {
    std::vector<PackageEntry> entries = bundle_entries("top", "new");
    std::erase_if(entries, [&](const PackageEntry& e) { return e.path == path; });
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<PackageEntry> entries;
  };
  const std::vector<Case> cases = {
      {"a climbing path", with({{"top/../escaped", T::File, "x", 0644, ""}})},
      {"an absolute path", with({{"/tmp/escaped", T::File, "x", 0644, ""}})},
      {"a symbolic link", with({{"top/link", T::Symlink, "", 0777, "/etc/passwd"}})},
      {"a hard link", with({{"top/hard", T::Hardlink, "", 0644, "top/marker"}})},
      {"a device", with({{"top/null", T::CharDevice, "", 0666, ""}})},
      {"a fifo", with({{"top/fifo", T::Fifo, "", 0644, ""}})},
      {"two top folders", with({{"other/", T::Folder, "", 0755, ""}})},
      {"a file at the top", with({{"loose", T::File, "x", 0644, ""}})},
      {"a duplicate", with({{"top/marker", T::File, "again", 0644, ""}})},
      {"no bundle.json", without("top/bundle.json")},
      {"no harbrine-mcp", without("top/harbrine-mcp")},
      {"another identifier", with({{"top/bundle.json", T::File,
                                    R"({"identifier":"x","executable":"harbrine"})", 0644, ""}})},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(make_tar_gz(c.entries));
  }
  SCOPED_TRACE("not a tar.gz");
  expect_refused("plain bytes, not an archive");
  std::string cut = make_tar_gz(bundle_entries("top", "new"));
  cut.resize(cut.size() / 2);
  expect_refused(cut);
  // A good package, but the identifier in its bundle.json alone is 20 characters, over the limit
  // of 8 bytes.
  expect_refused(make_tar_gz(bundle_entries("top", "new")), /*limit=*/8);
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

TEST_F(BundleTest, FailuresOnTheWayLeaveTheFolderAsItWas) {
  // The same bytes install at the end of the test, so the refusals come from the injected faults
  // and not from the package.
  const std::string package = make_tar_gz(bundle_entries("top", "new"));
  struct Case {
    const char* name;
    std::vector<std::pair<platform::FsOp, int>> faults;  // the second one skips a call
  };
  for (const Case& c : {
           Case{"disk full while unpacking", {{platform::FsOp::Write, ENOSPC}}},
           Case{"a file that cannot be synced", {{platform::FsOp::Sync, EIO}}},
           Case{"an overlay that cannot exchange", {{platform::FsOp::Exchange, EXDEV}}},
           Case{"no exchange, the second rename fails",
                {{platform::FsOp::Exchange, EINVAL}, {platform::FsOp::Rename, EIO}}},
       }) {
    SCOPED_TRACE(c.name);
    // The index doubles as the number of calls to let through: in the last case Exchange fails at
    // once, the first Rename passes and the second fails. The old tree has been moved aside by
    // then and must be back in place for expect_refused to pass.
    for (size_t i = 0; i < c.faults.size(); ++i)
      platform::inject_fault(c.faults[i].first, c.faults[i].second, static_cast<int>(i));
    expect_refused(package);
    // A fault the install never reached would otherwise still be armed in the next case.
    platform::clear_faults();
  }

  // Without an exchange the two renames still end in the new tree.
  platform::inject_fault(platform::FsOp::Exchange, EINVAL);
  // EINVAL makes the install fall back to two renames, whereas EXDEV alone was refused above.
  ASSERT_TRUE(install_bundle_archive(bundle(), package));
  EXPECT_EQ(read_file(folder_ / "marker"), "new");
  // The old tree, moved aside by the first rename, must be gone too.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace harbrine
