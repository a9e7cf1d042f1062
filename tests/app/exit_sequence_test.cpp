// The exit sequence is what every way out of the application runs: it must
// end the services promptly, whatever the background loops are doing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <thread>

#include "app/application.h"
#include "diagnostics/recorder.h"
#include "runtime/commands.h"
#include "runtime/port_probe.h"
#include "runtime/port_scan.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A real manager on a real executor, managed by a headless application as
// run() assembles them. The runtime emits to an application of its own: its
// records hold the one they emit to, which would otherwise hold them.
struct Assembly {
  TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{2};
  std::thread worker;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::shared_ptr<HeadlessApp> events = std::make_shared<HeadlessApp>();
  ManagerPtr manager = ProcessManager::create(io.get_executor(), &blocking);
  testing::ScopedEnv shell{"SHELL", "/bin/bash"};

  Assembly() {
    Diagnostics diagnostics = diagnostics_without_storage();
    manager->set_diagnostics(diagnostics);
    app->manage(std::make_shared<Diagnostics>(diagnostics));
    app->manage(manager);
    worker = std::thread([this] { io.run(); });
  }
  ~Assembly() {
    stop_all_processes(manager);
    work.reset();
    io.stop();
    worker.join();
    blocking.join();
  }
};

TEST(ExitSequence, StopsTheServicesWhileAPortScanIsStillRunning) {
  Assembly a;
  // A docker lookup that holds the scan until the test lets it go.
  const fs::path bin = a.dir / "bin";
  fs::create_directories(bin);
  write_file(a.dir / ".bash_profile", "export PATH='" + bin.string() + ":/usr/bin:/bin'\n");
  write_file(bin / "docker", "#!/bin/sh\ntouch '" + (a.dir / "scanning").string() +
                                 "'\nwhile [ ! -e '" + (a.dir / "release").string() +
                                 "' ]; do sleep 0.02; done\n");
  ASSERT_EQ(::chmod((bin / "docker").c_str(), 0755), 0);
  a.manager->port_probes().limit = 60s;
  a.manager->port_probes().docker = std::make_shared<DockerLocator>(
      DockerLocator::Settings{"/bin/bash", {{"HOME", a.dir.path().string()}}, 60s});

  // The service says when its trap is set: "running" comes before its
  // shell has read that far.
  const fs::path termed = a.dir / "termed";
  const fs::path trapped = a.dir / "trapped";
  Service service{"s1",
                  "p1",
                  "api",
                  a.dir.path().string(),
                  "trap 'touch " + termed.string() + "; exit 0' TERM; touch " + trapped.string() +
                      "; while :; do sleep 0.02; done",
                  std::nullopt};
  ASSERT_TRUE(start_service(a.manager, a.events, service).ok());
  ASSERT_TRUE(wait_for_file(trapped, 20s));
  a.app->manage(std::make_shared<PortScanLoop>(a.manager, a.events, 50ms));
  ASSERT_TRUE(wait_for_file(a.dir / "scanning", 20s));

  std::thread exiting([&] { run_exit_sequence(*a.app); });
  // The scan is held: the service hears its SIGTERM all the same.
  EXPECT_TRUE(wait_for_file(termed, 10s));
  write_file(a.dir / "release", "");
  exiting.join();
  EXPECT_TRUE(a.manager->quitting());
}

}  // namespace
}  // namespace harbrine
