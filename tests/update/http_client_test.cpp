// The release requests against a real loopback HTTPS server: only a
// complete, exactly announced body of a 2xx answer over a trusted https
// connection comes back; everything else is an error before any byte is
// used.
#include "update/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/https_server.h"

namespace harbrine {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 7919) >> 3);
    server_.set_package(package_);
    server_.set_manifest(R"({"version":"9.9.9"})");
    options_.ca_file = server_.ca_file().string();
    options_.user_agent = "harbrine-test/1";
    options_.limits.connect = 2s;
    options_.limits.manifest = 2s;
    options_.limits.low_speed_time = 1s;
  }

  Result<std::string> package(std::string_view path) {
    chunks_.clear();
    return fetch_package(server_.url(path), package_.size(), options_,
                         [&](uint64_t n, std::optional<uint64_t> total) {
                           chunks_.push_back({n, total});
                         });
  }

  std::string package_ = std::string(300 * 1024, '\0');
  testing::HttpsServer server_;
  HttpOptions options_;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks_;
};

TEST_F(HttpClientTest, FetchesTheManifestAndRefusesBadAnswers) {
  auto text = fetch_manifest(server_.url("/updates/latest.json"), options_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(), R"({"version":"9.9.9"})");
  const std::string first = server_.requests().at(0);
  EXPECT_NE(first.find("GET /updates/latest.json HTTP/1.1\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("User-Agent: harbrine-test/1\r\n"), std::string::npos) << first;

  for (const char* path : {"/500", "/nothing-here", "/redirect/6", "/redirect-http"}) {
    auto refused = fetch_manifest(server_.url(path), options_);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().rfind("check: ", 0), 0u) << refused.error();
  }
  // More than 64 KiB is not a manifest.
  server_.set_manifest(std::string(64 * 1024 + 1, ' '));
  EXPECT_FALSE(fetch_manifest(server_.url("/updates/latest.json"), options_));
  // The whole request has its limit.
  options_.limits.manifest = 500ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_manifest(server_.url("/trickle"), options_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(HttpClientTest, OnlyATrustedCertificateIsAccepted) {
  options_.ca_file.clear();  // the system's store knows nothing of the test's certificate
  auto refused = fetch_manifest(server_.url("/updates/latest.json"), options_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  testing::HttpsServer other;
  options_.ca_file = other.ca_file().string();
  EXPECT_FALSE(fetch_manifest(server_.url("/updates/latest.json"), options_));
}

TEST_F(HttpClientTest, DownloadsThePackageWithItsProgress) {
  for (const char* path : {"/archive", "/redirect/5"}) {
    auto bytes = package(path);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error();
    EXPECT_TRUE(bytes.value() == package_) << path;
    uint64_t sum = 0;
    for (auto& [n, total] : chunks_) {
      sum += n;
      EXPECT_EQ(total, std::optional<uint64_t>(package_.size()));
    }
    EXPECT_EQ(sum, package_.size());
  }
  const std::string last = server_.requests().back();
  EXPECT_NE(last.find("Accept: application/octet-stream\r\n"), std::string::npos) << last;

  // Without a length the manifest's size judges the body.
  auto bytes = package("/no-length");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_TRUE(bytes.value() == package_);
  ASSERT_FALSE(chunks_.empty());
  EXPECT_EQ(chunks_.front().second, std::nullopt);
}

TEST_F(HttpClientTest, AnyOtherBodyIsADownloadError) {
  for (const char* path : {"/wrong-length", "/cut", "/cut-no-length", "/long-no-length", "/500",
                           "/nothing-here", "/redirect/6", "/redirect-http", "/trickle"}) {
    const auto start = std::chrono::steady_clock::now();
    auto refused = package(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().rfind("download: ", 0), 0u) << path << ": " << refused.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << path;
  }
}

}  // namespace
}  // namespace harbrine
