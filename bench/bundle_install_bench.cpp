// An update's unpack and swap beside tar -xzf of the same archive (goal: at
// most 1.2 times tar's time). The bundle is about 48 MB of program bytes
// (copies of this benchmark's own executable), in a tar.gz made by tar(1),
// on the disk that holds the temporary folder. The install also syncs what
// it wrote and removes the tree it replaced; tar does neither, so tar with a
// sync of its files runs beside them as the durable yardstick.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "update/bundle.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace harbrine;

std::string read_all(const fs::path& path) {
  auto bytes = platform::read_file_bytes(path.string());
  return bytes ? std::move(bytes).value() : std::string();
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Fixture {
  fs::path root;
  fs::path archive;
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    root = fs::path(tmp ? tmp : "/tmp") / ("harbrine-bundle-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "src" / "harbrine");
    const std::string self = read_all("/proc/self/exe");
    std::string program;
    while (program.size() < (40u << 20)) program += self;
    std::string bridge;
    while (bridge.size() < (8u << 20)) bridge += self;
    write_all(root / "src/harbrine/harbrine", program);
    write_all(root / "src/harbrine/harbrine-mcp", bridge);
    write_all(root / "src/harbrine/bundle.json",
              R"({"identifier": "com.norvate.harbrine", "executable": "harbrine"})");
    fs::permissions(root / "src/harbrine/harbrine", fs::perms(0755));
    fs::permissions(root / "src/harbrine/harbrine-mcp", fs::perms(0755));
    archive = root / "harbrine.tar.gz";
    run({"tar", "-C", (root / "src").string(), "-czf", archive.string(), "harbrine"});
    fs::create_directories(root / "installed");
    fs::copy(root / "src/harbrine", root / "installed/harbrine");
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TarExtract(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.root / "tar-out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (run({"tar", "-xzf", f.archive.string(), "-C", out.string()}) != 0)
      state.SkipWithError("tar failed");
  }
  fs::remove_all(out);
}
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same, then its files and folder synced (sync(1) with file arguments
// fsyncs each): what tar would take for the durability the install has.
void BM_TarExtractAndSync(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.root / "tar-out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const std::string top = (out / "harbrine").string();
    if (run({"tar", "-xzf", f.archive.string(), "-C", out.string()}) != 0 ||
        run({"sync", top + "/harbrine", top + "/harbrine-mcp", top + "/bundle.json", top}) != 0)
      state.SkipWithError("tar or sync failed");
  }
  fs::remove_all(out);
}
BENCHMARK(BM_TarExtractAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_InstallBundle(benchmark::State& state) {
  Fixture& f = fixture();
  const InstalledBundle bundle{f.root / "installed/harbrine", "com.norvate.harbrine", "harbrine"};
  for (auto _ : state) {
    // Read from the file each time, as tar reads it.
    const std::string package = read_all(f.archive);
    if (Status ok = install_bundle_archive(bundle, package); !ok)
      state.SkipWithError(ok.error().c_str());
  }
}
BENCHMARK(BM_InstallBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
