// A benchmark's shared fixture with a lifetime of its own: made when a
// benchmark first asks for it, destroyed by main after the last benchmark.
// A function-local static is destroyed in no set order after main returns,
// and a leaked one never, so the files and folders it made stayed behind.
#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <utility>

namespace harbrine::bench {

template <class T>
class MainOwned {
 public:
  template <class... Args>
  T& get(Args&&... args) {
    if (!value_) value_.emplace(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() { value_.reset(); }

 private:
  std::optional<T> value_;
};

// main(): runs the benchmarks, then `after` (which resets the fixtures).
template <class After>
int run_benchmarks(int argc, char** argv, After after) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  after();
  return 0;
}

}  // namespace harbrine::bench
