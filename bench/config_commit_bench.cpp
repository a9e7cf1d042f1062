// A commit of a large configuration (200 projects with 3 actions and 5
// services each; its document is about 680 KB) against a bare atomic write of
// the same bytes (write, fsync, rename, folder fsync). The commit adds the
// external-change check (read the file, compare it with the bytes last
// written), a copy of the configuration for the change, the rendering and the
// new fingerprint's inputs. The goal is at most two times the bare write, or
// an excess over it of no more than the rendering plus 0.15 ms. The cases
// below the two show where the excess goes: rendering, the check's read and
// compare, one copy of the configuration, and SHA-256 of the bytes (which the
// commit no longer takes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_owner.h"
#include "core/sha256.h"

namespace {

using namespace harbrine;
namespace fs = std::filesystem;

constexpr int kProjects = 200;
constexpr int kActionsPerProject = 3;
constexpr int kServicesPerProject = 5;

AppConfig large_config() {
  AppConfig c;
  for (int p = 0; p < kProjects; ++p) {
    Project project;
    project.id = "8c2f3a4e-1b6d-4c1e-9f3a-" + std::to_string(100000000000 + p);
    project.name = "Project " + std::to_string(p);
    project.description = "A service-heavy project used to measure commits of a large document.";
    for (int a = 0; a < kActionsPerProject; ++a) {
      ProjectAction action;
      action.id = project.id + "-a" + std::to_string(a);
      action.name = "Action " + std::to_string(a);
      action.command = "npm run task-" + std::to_string(a) + " -- --verbose";
      action.path = "/home/dev/src/project-" + std::to_string(p);
      project.actions.push_back(action);
    }
    project.action_groups.push_back({project.id + "-g", "Tools"});
    project.links.push_back({project.id + "-l", "Docs", "https://docs.example.test/project"});
    c.projects.push_back(project);
    for (int s = 0; s < kServicesPerProject; ++s) {
      Service service;
      service.id = project.id + "-s" + std::to_string(s);
      service.project_id = project.id;
      service.name = "service-" + std::to_string(s);
      service.path =
          "/home/dev/src/project-" + std::to_string(p) + "/packages/service-" + std::to_string(s);
      service.command =
          "PORT=" + std::to_string(3000 + s) + " npm run dev -- --host 127.0.0.1 --watch";
      service.readiness =
          Config{"http", "http://127.0.0.1:" + std::to_string(3000 + s) + "/health"};
      c.services.push_back(service);
    }
  }
  return c;
}

std::string large_document() {
  return *render_config_document(large_config(), mint_native_record());
}

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/harbrine-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(path); }
};

void BM_Commit(benchmark::State& state) {
  Folder folder;
  auto owner = open_config_owner_at(folder.path / "config.json", "bench.harbrine");
  if (!owner) {
    state.SkipWithError(owner.error().message.c_str());
    return;
  }
  const AppConfig config = large_config();
  auto first = commit_config(**owner, std::nullopt, true, [&](AppConfig& c, Native&) {
    c = config;
    return std::optional<std::string>();
  });
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(folder.path / "config.json"));
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = commit_config(**owner, std::nullopt, true, [&](AppConfig& c, Native&) {
      c.last_project_id = std::to_string(++n);
      return std::optional<std::string>();
    });
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}

void BM_BareAtomicWrite(benchmark::State& state) {
  Folder folder;
  const fs::path target = folder.path / "config.json";
  const fs::path temp = folder.path / ".tmpbench";
  const std::string bytes = large_document();
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::fsync(fd);
    ::rename(temp.c_str(), target.c_str());
    ::close(fd);
    int dfd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
}

void BM_RenderDocument(benchmark::State& state) {
  const AppConfig config = large_config();
  const Native native = mint_native_record();
  for (auto _ : state) {
    auto bytes = render_config_document(config, native);
    benchmark::DoNotOptimize(bytes);
  }
}

// The external-change check's own work: the whole file read back and
// compared with the bytes the owner last wrote.
void BM_ReadAndCompare(benchmark::State& state) {
  Folder folder;
  const fs::path target = folder.path / "config.json";
  const std::string bytes = large_document();
  std::ofstream(target, std::ios::binary) << bytes;
  std::string read;
  for (auto _ : state) {
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    read.clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      read.append(buf, static_cast<size_t>(n));
    ::close(fd);
    bool same = read == bytes;
    benchmark::DoNotOptimize(same);
  }
}

void BM_CopyConfig(benchmark::State& state) {
  const AppConfig config = large_config();
  for (auto _ : state) {
    AppConfig copy = config;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Sha256OfDocument(benchmark::State& state) {
  const std::string bytes = large_document();
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
}

// Wall time for the two that touch the disk; nine repetitions, so the
// medians hold on a shared, noisy machine.
BENCHMARK(BM_Commit)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareAtomicWrite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderDocument)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadAndCompare)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CopyConfig)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256OfDocument)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
