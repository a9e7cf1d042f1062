// What the command tests share: a headless application with the managed
// state the commands take and the dispatcher installed, and calls through
// its request layer.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "commands/folders.h"
#include "diagnostics/support/test_diagnostics.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"
#include "support/support.h"
#include "update/updater.h"

namespace harbrine {

using namespace std::chrono_literals;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<HeadlessApp>((app_dirs_ / "config").string(),
                                         (app_dirs_ / "data").string());
    manager_ = ProcessManager::create(io_.get_executor(), &blocking_);
    manager_->set_diagnostics(diagnostics_.handle);
    app_->manage(manager_);
    app_->manage(std::make_shared<Diagnostics>(diagnostics_.handle));
    app_->manage<Updater>(std::make_shared<IdleUpdater>());
    app_->manage(search_);
    app_->set_dispatcher(make_command_dispatcher(app_));
  }

  void TearDown() override { blocking_.join(); }

  // Invokes and returns the answer (driving the main queue for a command
  // that answers from a pool).
  RequestLogEntry call(std::string_view name, std::string_view args) {
    uint64_t id = app_->invoke(name, args);
    auto answer = app_->wait_for_answer(id, 5s);
    if (!answer) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    return *answer;
  }

  // The rejection's text (the error value is a JSON string).
  std::string rejection(std::string_view name, std::string_view args) {
    RequestLogEntry answer = call(name, args);
    EXPECT_EQ(answer.kind, RequestLogEntry::Kind::Rejection)
        << name << " " << args << ": " << answer.json;
    json::Value v = answer.value();
    return v.is_string() ? v.as_string() : answer.json;
  }

  // The application's configuration and data folders.
  testing::TempDir app_dirs_;
  asio::io_context io_;
  asio::thread_pool blocking_{2};
  TestDiagnostics diagnostics_ = start_test_diagnostics();
  std::shared_ptr<HeadlessApp> app_;
  std::shared_ptr<ProcessManager> manager_;
  std::shared_ptr<FolderSearch> search_ = std::make_shared<FolderSearch>();
};

}  // namespace harbrine
