// A commit of a large configuration (200 projects with 5 services each, about
// 430 KB) against a bare atomic write of the same bytes. The commit adds the
// fingerprint check, the copy, the rendering and the new fingerprint; the
// goal is at most three times the bare write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_owner.h"

namespace {

using namespace harbrine;
namespace fs = std::filesystem;

AppConfig large_config() {
  AppConfig c;
  for (int p = 0; p < 200; ++p) {
    Project project;
    project.id = "8c2f3a4e-1b6d-4c1e-9f3a-" + std::to_string(100000000000 + p);
    project.name = "Project " + std::to_string(p);
    project.description = "A service-heavy project used to measure commits of a large document.";
    for (int a = 0; a < 0; ++a) {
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
    for (int s = 0; s < 5; ++s) {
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
    state.SkipWithError(owner.error().c_str());
    return;
  }
  const AppConfig config = large_config();
  auto first = commit_config(**owner, std::nullopt, true, [&](AppConfig& c, Native&) {
    c = config;
    return std::optional<std::string>();
  });
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(folder.path / "config.json"));
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = commit_config(**owner, std::nullopt, true, [&](AppConfig& c, Native&) {
      c.last_project_id = std::to_string(++n);
      return std::optional<std::string>();
    });
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_BareAtomicWrite(benchmark::State& state) {
  Folder folder;
  const fs::path target = folder.path / "config.json";
  const fs::path temp = folder.path / ".tmpbench";
  Native native = mint_native_record();
  const std::string bytes = *render_config_document(large_config(), native);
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

BENCHMARK(BM_Commit)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareAtomicWrite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
