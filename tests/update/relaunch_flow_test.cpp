// The whole update, from the check to the new program, in a real process:
// the host installed as `harbrine` in a temporary bundle updates itself to a
// package whose `harbrine` is the relaunch fixture. The new program must run
// in the same process, with the same arguments, from the same path, and find
// both single-instance locks free, or it could never start. A signed package
// that is not the announced release for this machine never gets that far.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "package_fixture.h"
#include "support/https_server.h"
#include "support/support.h"
#include "support/test_signer.h"
#include "update/release_manifest.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::child_program;
using testing::install_test_bundle;
using testing::make_tar_gz;
using testing::names_in;
using testing::read_file;
using testing::read_report;
using testing::Report;
using testing::run_child;
using testing::TempDir;
using testing::write_file;

class RelaunchFlow : public ::testing::Test {
 protected:
  // Installs the host as the bundle in `folder`, runs it with two arguments
  // until it has become the fixture, and reads what both wrote.
  Report update(const fs::path& folder, const std::string& mode) {
    install_test_bundle(folder, "old", child_program("update_host"));
    fixture_ = child_program("relaunch_fixture");
    write_file(dir_ / "package.tar.gz",
               make_tar_gz(bundle_entries("harbrine-0.2", "new", fixture_)));
    return run_host(folder, mode, {});
  }

  // Runs the host installed in `folder` with the mode and `extra` settings,
  // and reads its report (and the fixture's, when it became that).
  Report run_host(const fs::path& folder, const std::string& mode,
                  const std::map<std::string, std::string>& extra) {
    fs::remove(dir_ / "report");
    const fs::path config = dir_ / "config";
    const fs::path data = dir_ / "data";
    config_lock_ = config / "com.norvate.harbrine" / "config-owner.lock";
    journal_owner_ = data / "com.norvate.harbrine" / "diagnostics-v1" / "owner";
    testing::ChildOptions options;
    options.env = {{"XDG_CONFIG_HOME", config.string()},
                   {"XDG_DATA_HOME", data.string()},
                   {"UPDATE_HOST_ARCHIVE", (dir_ / "package.tar.gz").string()},
                   {"UPDATE_HOST_MODE", mode},
                   {"RELAUNCH_REPORT", (dir_ / "report").string()},
                   {"RELAUNCH_LOCKS", config_lock_.string() + ":" + journal_owner_.string()}};
    options.env.insert(extra.begin(), extra.end());
    auto result = run_child({(folder / "harbrine").string(), "first arg", "--second"},
                            std::chrono::seconds(90), options);
    EXPECT_TRUE(result.exited && result.exit_code == 0)
        << "exit " << result.exit_code << ", signal " << result.signal << "\n"
        << result.err << read_file(dir_ / "report");
    return read_report(dir_ / "report");
  }

  // The fixture ran as the host's process, from the new tree at the old path.
  void expect_relaunched(const Report& report, const fs::path& folder) {
    ASSERT_TRUE(report.values.count("pid")) << "the fixture never ran";
    EXPECT_EQ(report.values.at("pid"), report.values.at("host-pid"));
    EXPECT_EQ(report.values.at("args"), "first arg|--second");
    EXPECT_EQ(report.values.at("exe"), (folder / "harbrine").string());
    EXPECT_EQ(read_file(folder / "harbrine"), read_file(fixture_));
    EXPECT_EQ(read_file(folder / "marker"), "new");
    EXPECT_EQ(names_in(folder.parent_path()).size(), 1u + extra_siblings_) << "old tree left";
    EXPECT_EQ(report.values.at("lock " + config_lock_.string()), "free");
    EXPECT_EQ(report.values.at("lock " + journal_owner_.string()), "free");
    EXPECT_TRUE(report.has("exit-sequence"));
  }

  TempDir dir_;
  fs::path fixture_;
  fs::path config_lock_;
  fs::path journal_owner_;
  size_t extra_siblings_ = 0;
};

TEST_F(RelaunchFlow, AnUpdateBecomesTheNewProgramInTheSameProcess) {
  const fs::path folder = dir_ / "install" / "harbrine";
  const Report report = update(folder, "plain");
  expect_relaunched(report, folder);
  EXPECT_FALSE(report.has("restart-error"));
}

TEST_F(RelaunchFlow, ARelaunchThatFailedIsRetriedWithoutASecondInstall) {
  // A Mac-shaped bundle whose Info.plist first names no program.
  const fs::path folder = dir_ / "Harbrine.app" / "Contents" / "MacOS";
  extra_siblings_ = 1;  // Info.plist
  const Report report = update(folder, "macos");
  EXPECT_TRUE(report.has("restart-error"));
  expect_relaunched(report, folder);
  EXPECT_EQ(std::count(report.lines.begin(), report.lines.end(), "install"), 1);
}

// Each entry below `folder` with its mode, size, inode and change time: an
// install swaps the tree (new inodes) and any write moves a change time,
// without reading an installed host of tens of MB at every look.
std::string tree_identity(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    out += fs::relative(entry.path(), folder).string() + ": " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  }
  return out;
}

// Through the real facility against a release host: each package is signed
// with the configured key, and each is refused at its check while the tree
// the user runs stays exactly as it was, with nothing beside it.
TEST_F(RelaunchFlow, ASignedPackageThatFailsItsChecksLeavesTheInstalledTreeAsItWas) {
  testing::TestSigner signer;
  testing::HttpsServer server;
  const std::map<std::string, std::string> release = {
      {"UPDATE_HOST_ENDPOINT", server.url("/updates/latest.json")},
      {"UPDATE_HOST_KEY", signer.public_key_setting()},
      {"UPDATE_HOST_CA_FILE", server.ca_file().string()}};
  const fs::path folder = dir_ / "install" / "harbrine";
  install_test_bundle(folder, "old", child_program("update_host"));
  const std::string before = tree_identity(folder);
  for (const testing::RefusedPackage& c :
       testing::refused_packages(child_program("relaunch_fixture"))) {
    SCOPED_TRACE(c.what);
    const std::string package = make_tar_gz(c.entries);
    server.set_package(package);
    server.set_manifest(R"({"version":"0.2.0","packages":{")" + std::string(release_platform()) +
                        R"(":{"url":")" + server.url("/archive") + R"(","size":)" +
                        std::to_string(package.size()) + R"(,"signature":")" +
                        signer.signature_setting(package, testing::SignatureForm::Prehashed) +
                        R"("}}})");
    const Report report = run_host(folder, "refused", release);
    EXPECT_TRUE(report.has("verify-error"));
    EXPECT_EQ(report.values.at("finish-refused"), "This update attempt is no longer ready.");
    EXPECT_FALSE(report.has("install"));
    EXPECT_EQ(tree_identity(folder), before);
    EXPECT_EQ(names_in(folder.parent_path()), std::vector<std::string>{"harbrine"});
  }
}

}  // namespace
}  // namespace harbrine
