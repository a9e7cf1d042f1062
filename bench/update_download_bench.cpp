// The updater's download: a 50 MB package over loopback HTTPS through the
// release requests, against `curl -so /dev/null` on the same server (goal:
// at least 80% of curl's throughput); and the idle updater's footprint: a
// check that finds nothing leaves no thread behind (counted in
// /proc/self/task), and nothing runs while idle.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "main_owned.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"
#include "support/https_server.h"
#include "update/http_client.h"
#include "update/release_facility.h"
#include "update/release_updater.h"

namespace harbrine {
namespace {

constexpr size_t kPackageBytes = 50 * 1000 * 1000;

// A 50 MB package and a manifest on the loopback server.
struct PackageServer {
  PackageServer() {
    std::string package(kPackageBytes, '\0');
    for (size_t i = 0; i < package.size(); i += 4096) package[i] = static_cast<char>(i >> 12);
    https.set_package(std::move(package));
    https.set_manifest(
        R"({"version":"0.1.8","packages":{"linux-x86_64":{"url":"https://127.0.0.1/x","size":1,"signature":"cw=="}}})");
  }
  testing::HttpsServer https;
};
bench::MainOwned<PackageServer> g_server;

testing::HttpsServer& server() { return g_server.get().https; }

void BM_FetchPackage(benchmark::State& state) {
  HttpOptions options;
  options.ca_file = server().ca_file().string();
  options.user_agent = "harbrine-bench";
  for (auto _ : state) {
    auto bytes = fetch_package(server().url("/archive"), kPackageBytes, options,
                               [](uint64_t, std::optional<uint64_t>) {});
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_FetchPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CurlTool(benchmark::State& state) {
  const std::string line =
      "curl -so /dev/null --cacert " + server().ca_file().string() + " " + server().url("/archive");
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

size_t task_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An idle updater, before and after a check that found nothing: the
// threads of the process stay those of the runtime's own pools.
void BM_IdleUpdaterThreads(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::thread_pool blocking(2);
  std::thread worker([&] { io.run(); });
  auto app = std::make_shared<HeadlessApp>();
  app->manage(ProcessManager::create(io.get_executor(), &blocking));
  ReleaseSettings settings;
  settings.endpoint = server().url("/updates/latest.json");
  settings.public_key = std::string(152, 'A');
  settings.ca_file = server().ca_file().string();
  settings.current_version = "0.1.8";
  // Warm the pool's threads so only the updater's own would show.
  asio::post(blocking, [] {});
  asio::post(blocking, [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = task_count();
  auto updater =
      std::make_shared<ReleaseUpdater>([settings] { return make_release_facility(settings); });
  app->manage<Updater>(updater);
  const size_t created = task_count();
  size_t after = created;
  for (auto _ : state) {
    const size_t cursor = app->event_count();
    (void)updater->start_update_check(app, UpdateCheckOrigin::Manual);
    auto done = app->wait_for_event(
        "update-state",
        [](const json::Value& v) {
          const json::Value* k = v.find("kind");
          return k && k->is_string() && k->as_string() != "checking";
        },
        std::chrono::seconds(10), cursor);
    if (!done) state.SkipWithError("no check result");
    after = task_count();
  }
  state.counters["threads_added_by_creation"] = static_cast<double>(created - before);
  state.counters["threads_added_after_checks"] = static_cast<double>(after - before);
  guard.reset();
  blocking.join();
  io.stop();
  worker.join();
}
BENCHMARK(BM_IdleUpdaterThreads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace harbrine

int main(int argc, char** argv) {
  return harbrine::bench::run_benchmarks(argc, argv, [] { harbrine::g_server.reset(); });
}
