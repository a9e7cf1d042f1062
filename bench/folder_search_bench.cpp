// search_folders over 200,000 folders within depth 4 on tmpfs, warm cache:
// the time to the 200th match and the time of a full miss, each beside the
// same walk by find(1) on the same tree in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/folders.h"
#include "main_owned.h"

namespace {

namespace fs = std::filesystem;
using namespace harbrine;

// 20 x 20 x 20 x 24 leaves and their parents: 200,420 folders. Every 97th
// leaf holds a "q", so the 200th match lies deep in the walk.
class SearchTree {
 public:
  SearchTree() : root_("/dev/shm/harbrine-search-bench-" + std::to_string(getpid())) {
    fs::create_directories(root_);
    size_t leaf = 0;
    for (int a = 0; a < 20; ++a) {
      std::string pa = root_ + "/dir" + std::to_string(a);
      mkdir(pa.c_str(), 0755);
      for (int b = 0; b < 20; ++b) {
        std::string pb = pa + "/sub" + std::to_string(b);
        mkdir(pb.c_str(), 0755);
        for (int c = 0; c < 20; ++c) {
          std::string pc = pb + "/mid" + std::to_string(c);
          mkdir(pc.c_str(), 0755);
          for (int d = 0; d < 24; ++d, ++leaf) {
            std::string name = (leaf % 97 == 0 ? "leafq" : "leaf") + std::to_string(d);
            mkdir((pc + "/" + name).c_str(), 0755);
          }
        }
      }
    }
  }
  ~SearchTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  SearchTree(const SearchTree&) = delete;
  SearchTree& operator=(const SearchTree&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

harbrine::bench::MainOwned<SearchTree> g_tree;

const std::string& tree() { return g_tree.get().root(); }

std::string same(std::string_view p) { return std::string(p); }

void search(benchmark::State& state, const char* query, size_t expect_min) {
  const std::string& root = tree();
  std::atomic<uint64_t> counter{1};
  for (auto _ : state) {
    auto result = search_folder_tree(root, query, counter, 1, &same);
    if (!result || result->matches.size() < expect_min) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
}

void find(benchmark::State& state, const char* query, bool head) {
  const std::string& root = tree();
  std::string cmd = "find -L " + root +
                    " -mindepth 1 -maxdepth 4 \\( -name '.*' -o -name node_modules \\) -prune -o "
                    "-type d -iname '*" +
                    query + "*' -print" + (head ? " | head -n 200" : "") + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
}

void BM_SearchTo200thMatch(benchmark::State& s) { search(s, "Q", 200); }
void BM_FindTo200thMatch(benchmark::State& s) { find(s, "Q", true); }
void BM_SearchFullMiss(benchmark::State& s) { search(s, "nothing-here", 0); }
void BM_FindFullMiss(benchmark::State& s) { find(s, "nothing-here", false); }

BENCHMARK(BM_SearchTo200thMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTo200thMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFullMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFullMiss)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return harbrine::bench::run_benchmarks(argc, argv, [] { g_tree.reset(); });
}
