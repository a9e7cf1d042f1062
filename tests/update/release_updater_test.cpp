// ReleaseUpdater on the real facility, a real socket and a real signature: the tasks hand
// the requests to the blocking pool and their answers back to the
// executor, and a start-up check that fails stays out of sight.
#include "update/release_updater.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "diagnostics/support/test_diagnostics.h"
#include "package_fixture.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"
#include "support/https_server.h"
#include "support/support.h"
#include "support/test_signer.h"
#include "update/release_facility.h"

namespace harbrine {
namespace {

using namespace std::chrono_literals;

// Drives a ReleaseUpdater from the test thread while io_ runs on worker_ and blocking requests go
// to a pool of two threads. A test sets the server's manifest, starts a check or an install, and
// then waits in settled() for the update-state event that ends that step. The fixture's signature_
// and size_ go into the manifest that announce() writes, so they must be set before it is called.
// cursor_ marks how far the app's events have been read. TearDown must stop the threads in its
// given order before the members go away.
class ReleaseUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = ProcessManager::create(io_.get_executor(), &blocking_);
    app_->manage(manager_);
    app_->manage(std::make_shared<Diagnostics>(diagnostics_.handle));
    // guard_ exists by now and counts as work, so run() does not return while the queue is still
    // empty.
    worker_ = std::thread([this] { io_.run(); });
    const std::string package = testing::make_tar_gz(
        testing::bundle_entries("harbrine-0.2", "new", testing::child_program("relaunch_fixture")));
    server_.set_package(package);
    settings_.endpoint = server_.url("/updates/latest.json");
    settings_.public_key = signer_.public_key_setting();
    settings_.ca_file = server_.ca_file().string();
    settings_.current_version = "0.1.8";
    // The Legacy form is used here; the facility's own test signs its good package Prehashed, so
    // both forms go through a download.
    signature_ = signer_.signature_setting(package, testing::SignatureForm::Legacy);
    size_ = package.size();
    // The lambda captures the fixture and reads settings_ when it is called, so the settings must
    // be complete before the first check and the fixture must outlive the calls.
    updater_ =
        std::make_shared<ReleaseUpdater>([this] { return make_release_facility(settings_); });
    app_->manage<Updater>(updater_);
  }
  void TearDown() override {
    // The pool is drained first, while guard_ still keeps io_ running for the answers its work
    // hands back. Only then may run() end, and worker_ must be joined before its destructor, which
    // would terminate the process on a running thread.
    blocking_.join();
    guard_.reset();
    worker_.join();
  }

  void announce(std::string_view path) {
    server_.set_manifest(R"({"version":"0.2.0","packages":{"linux-x86_64":{"url":")" +
                         server_.url(path) + R"(","size":)" + std::to_string(size_) +
                         R"(,"signature":")" + signature_ + R"("}}})");
  }
  // The next update-state after the cursor whose kind is not `passing`.
  std::string settled(std::initializer_list<std::string_view> passing) {
    auto found = app_->wait_for_event(
        "update-state",
        [&](const json::Value& v) {
          const std::string& kind = v.find("kind")->as_string();
          return std::find(passing.begin(), passing.end(), kind) == passing.end();
        },
        20s, cursor_);
    // After 20 seconds without a match the answer is a text that equals no expected payload, so
    // the caller's comparison fails.
    if (!found) return "none";
    // The cursor goes to the present event count, not just behind the event found, so wait for
    // states where the flow rests, such as idle, available or ready.
    cursor_ = app_->event_count();
    return found->payload;
  }

  testing::TestSigner signer_;
  testing::HttpsServer server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::thread_pool blocking_{2};
  std::thread worker_;
  TestDiagnostics diagnostics_ = start_test_diagnostics();
  std::shared_ptr<HeadlessApp> app_ = std::make_shared<HeadlessApp>();
  std::shared_ptr<ProcessManager> manager_;
  std::shared_ptr<ReleaseUpdater> updater_;
  ReleaseSettings settings_;
  std::string signature_;
  size_t size_ = 0;
  size_t cursor_ = 0;
};

// The revisions count through the whole test: 1 checking, 2 idle, 3 checking, 4 available, 5
// downloading, 6 verifying, 7 ready. An additional or missing state would shift the numbers.
TEST_F(ReleaseUpdaterTest, ChecksAndDownloadsOverHttps) {
  // The start-up check fails on this text and yet ends in idle with no error in the payload; the
  // same updater must then still take a manual check.
  server_.set_manifest("not json");
  ASSERT_TRUE(updater_->start_update_check(app_, UpdateCheckOrigin::Startup));
  EXPECT_EQ(settled({"checking"}), R"({"revision":2,"kind":"idle"})");

  announce("/no-length");
  ASSERT_TRUE(updater_->start_update_check(app_, UpdateCheckOrigin::Manual));
  EXPECT_EQ(settled({"checking"}), R"({"revision":4,"kind":"available","version":"0.2.0"})");
  ASSERT_TRUE(updater_->install_update(app_));
  EXPECT_EQ(settled({"downloading", "verifying"}),
            R"({"revision":7,"kind":"ready","attempt_id":"update-1","version":"0.2.0",)"
            R"("manual_only":false,"blocked_by":[]})");
  // Without a length: downloading with percent null, then verifying.
  auto states = app_->events_named("update-state");
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(states.size(), 7u);
  EXPECT_EQ(states[4].payload, R"({"revision":5,"kind":"downloading","attempt_id":"update-1",)"
                               R"("version":"0.2.0","percent":null})");
  EXPECT_EQ(states[5].payload,
            R"({"revision":6,"kind":"verifying","attempt_id":"update-1","version":"0.2.0"})");
}

// The bytes of a failed attempt are dropped: nothing can finish it.
TEST_F(ReleaseUpdaterTest, ABadBodySignatureOrPackageEndsTheAttemptInItsStage) {
  // signature_ is overwritten in each round, so the good one is kept apart for the table.
  const std::string good = signature_;
  const std::string older =
      testing::make_tar_gz(testing::refused_packages(testing::child_program("relaunch_fixture"))
                               .front()
                               .entries);  // an older release, signed
  struct Case {
    const char* path;
    std::string signature;
    const char* stage;
    std::string package;  // empty: the good one
  } cases[] = {{"/cut", good, "download", ""},
               {"/wrong-length", good, "download", ""},
               {"/archive", "dW50cnVzdGVk", "verify", ""},
               {"/archive", signer_.signature_setting(older, testing::SignatureForm::Legacy),
                "verify", older}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A found candidate stays for the life of an updater: a new one each.
    app_ = std::make_shared<HeadlessApp>();
    app_->manage(manager_);
    updater_ =
        std::make_shared<ReleaseUpdater>([this] { return make_release_facility(settings_); });
    app_->manage<Updater>(updater_);
    cursor_ = 0;
    signature_ = c.signature;
    // The server and size_ keep a replaced package for later rounds, so a row with its own package
    // has to come after those that rely on the good one.
    if (!c.package.empty()) {
      server_.set_package(c.package);
      size_ = c.package.size();
    }
    announce(c.path);
    ASSERT_TRUE(updater_->start_update_check(app_, UpdateCheckOrigin::Manual));
    // The result is not needed, but the wait is: the install must not start before the check has
    // found its release.
    settled({"checking"});
    ASSERT_TRUE(updater_->install_update(app_));
    std::string end = settled({"downloading", "verifying"});
    // Cuts off the opening brace and the revision, so {"revision":6,"kind":... becomes ,"kind":...
    // and the comparison does not depend on how many states went before. A timed-out "none" has no
    // such member and is erased whole, which fails the comparison too.
    end.erase(0, end.find(",\"kind\""));
    EXPECT_EQ(end, std::string(R"(,"kind":"error","stage":")") + c.stage +
                       R"(","version":"0.2.0","attempt_id":"update-1","retry":"download"})");
    // The id is the one the error state has just named, so a wrong id cannot be the reason for the
    // refusal.
    Status finished =
        updater_->finish_pending_update(app_, "update-1", FinishMode::Manual, std::nullopt);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "This update attempt is no longer ready.");
  }
}

}  // namespace
}  // namespace harbrine
