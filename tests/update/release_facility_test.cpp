// The real facility against the loopback HTTPS server, with a key made at
// test time: a newer release is found, its package comes back only when the
// whole body is there, its signature verifies and it is the announced
// release for this machine, and settings it could not work with fail the
// check before any request.
#include "update/release_facility.h"

#include <gtest/gtest.h>

#include "package_fixture.h"
#include "support/https_server.h"
#include "support/support.h"
#include "support/test_signer.h"

namespace harbrine {
namespace {

using namespace std::chrono_literals;

class ReleaseFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = signer_.public_key_setting();
    ASSERT_EQ(key_.size(), 152u);
    package_ = testing::make_tar_gz(
        testing::bundle_entries("harbrine-0.2", "new", testing::child_program("relaunch_fixture")));
    signature_ = sign(package_);
    server_.set_package(package_);
    settings_.endpoint = server_.url("/updates/latest.json");
    settings_.public_key = key_;
    settings_.ca_file = server_.ca_file().string();
    settings_.current_version = "0.1.8";
    settings_.limits.connect = 2s;
    settings_.limits.manifest = 5s;
    settings_.limits.low_speed_time = 1s;
  }

  std::string sign(std::string_view bytes) {
    return signer_.signature_setting(bytes, testing::SignatureForm::Prehashed);
  }

  void announce(std::string_view version, std::string_view path, std::string_view signature) {
    server_.set_manifest(R"({"version":")" + std::string(version) +
                         R"(","packages":{"linux-x86_64":{"url":")" + server_.url(path) +
                         R"(","size":)" + std::to_string(package_.size()) + R"(,"signature":")" +
                         std::string(signature) + R"("}}})");
  }

  std::shared_ptr<UpdateFacility> facility() {
    auto built = make_release_facility(settings_);
    EXPECT_TRUE(built) << built.error();
    return built ? built.value() : nullptr;
  }

  testing::TestSigner signer_;
  testing::HttpsServer server_;
  std::string key_, package_, signature_;
  ReleaseSettings settings_;
};

TEST_F(ReleaseFacilityTest, FindsANewerReleaseAndDownloadsItVerified) {
  announce("0.2.0", "/archive", signature_);
  auto f = facility();
  ASSERT_TRUE(f);
  auto found = f->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->version, "0.2.0");
  EXPECT_NE(server_.requests().at(0).find("User-Agent: harbrine/0.1.8 (linux-x86_64)\r\n"),
            std::string::npos);

  uint64_t received = 0;
  int completes = 0;
  auto bytes = f->download(
      *found.value(), [&](uint64_t n, std::optional<uint64_t>) { received += n; },
      [&] { ++completes; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_TRUE(bytes.value() == package_);
  EXPECT_EQ(received, package_.size());
  EXPECT_EQ(completes, 1);

  // The same or an older version is no update.
  for (const char* version : {"0.1.8", "0.1.8+build.2", "0.0.9"}) {
    announce(version, "/archive", signature_);
    auto none = f->check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none.value()) << version;
  }
}

TEST_F(ReleaseFacilityTest, BadReleasesAreErrorsOfTheirStage) {
  auto f = facility();
  ASSERT_TRUE(f);
  for (const std::string& manifest :
       {std::string("not json"), std::string(R"({"version":"0.2","packages":{}})"),
        std::string(R"({"version":"0.2.0","packages":{"linux-riscv64":{}}})")}) {
    server_.set_manifest(manifest);
    auto refused = f->check();
    ASSERT_FALSE(refused) << manifest;
    EXPECT_EQ(refused.error().rfind("check: ", 0), 0u) << refused.error();
  }
  announce("2.0 beta", "/archive", signature_);
  EXPECT_FALSE(f->check());

  struct Case {
    const char* path;
    std::string signature;
    const char* prefix;
    int completes;
  } cases[] = {
      {"/cut", signature_, "download: ", 0},
      {"/long-no-length", signature_, "download: ", 0},
      {"/archive", sign("another package"), "verify: ", 1},
      {"/archive",
       testing::TestSigner().signature_setting(package_, testing::SignatureForm::Legacy),
       "verify: ", 1},
      {"/archive", "bm90IGEgc2lnbmF0dXJl", "verify: ", 1},
  };
  for (const Case& c : cases) {
    announce("0.2.0", c.path, c.signature);
    auto found = f->check();
    ASSERT_TRUE(found && found.value()) << c.path;
    int completes = 0;
    auto refused = f->download(
        *found.value(), [](uint64_t, std::optional<uint64_t>) {}, [&] { ++completes; });
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().rfind(c.prefix, 0), 0u) << refused.error();
    EXPECT_EQ(completes, c.completes) << c.path;
  }
}

// A signature says who made a package, not which release it is or where it
// runs: an older signed package served as a newer one, or one whose program
// cannot run here, is refused before it is offered, not after the swap.
TEST_F(ReleaseFacilityTest, ASignedPackageMustBeTheAnnouncedReleaseForThisMachine) {
  auto f = facility();
  ASSERT_TRUE(f);
  auto fetch = [&](const std::string& package) {
    package_ = package;
    server_.set_package(package);
    announce("0.2.0", "/archive", sign(package));
    auto found = f->check();
    EXPECT_TRUE(found && found.value());
    return f->download(
        *found.value(), [](uint64_t, std::optional<uint64_t>) {}, [] {});
  };
  for (const testing::RefusedPackage& c :
       testing::refused_packages(testing::child_program("relaunch_fixture"))) {
    SCOPED_TRACE(c.what);
    auto refused = fetch(testing::make_tar_gz(c.entries));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  // Build metadata has no precedence: the announced release all the same.
  auto entries =
      testing::bundle_entries("harbrine-0.2", "new", testing::child_program("relaunch_fixture"));
  entries[1].data = testing::bundle_manifest("0.2.0+build.7");
  auto taken = fetch(testing::make_tar_gz(entries));
  EXPECT_TRUE(taken) << taken.error();

  // What the manifest announces must be above what runs, whatever it says.
  entries[1].data = testing::bundle_manifest("0.1.8");
  package_ = testing::make_tar_gz(entries);
  server_.set_package(package_);
  auto same = f->download(
      ReleaseInfo{"0.1.8", server_.url("/archive"), package_.size(), sign(package_)},
      [](uint64_t, std::optional<uint64_t>) {}, [] {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(),
            "verify: the package's version 0.1.8 is not newer than the running 0.1.8");
}

TEST_F(ReleaseFacilityTest, SettingsItCannotUseFailTheCheck) {
  struct Case {
    const char* what;
    void (*change)(ReleaseSettings&);
  } cases[] = {
      {"plain http",
       [](ReleaseSettings& s) { s.endpoint = "http://h.example/updates/latest.json"; }},
      {"another path", [](ReleaseSettings& s) { s.endpoint = "https://h.example/latest.json"; }},
      {"short key", [](ReleaseSettings& s) { s.public_key.pop_back(); }},
      {"key not base64", [](ReleaseSettings& s) { s.public_key[10] = '*'; }},
      {"version not SemVer", [](ReleaseSettings& s) { s.current_version = "0.1"; }},
  };
  for (const Case& c : cases) {
    ReleaseSettings s = settings_;
    c.change(s);
    auto built = make_release_facility(s);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().rfind("check: ", 0), 0u) << built.error();
  }
  // This build's own settings are usable (and name no reachable host).
  EXPECT_TRUE(make_release_facility(build_release_settings("0.1.8")));
}

}  // namespace
}  // namespace harbrine
