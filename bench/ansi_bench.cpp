// Throughput of turning output lines into visible text and styled spans, one
// call per line as the readers make it, on three generated 16 MiB inputs:
// plain text (no escape bytes: the fast path, goal at least 1 GB/s), output
// like `ls --color` and like a compiler's coloured diagnostics (goal at least
// 350 MB/s each). The generator is fixed-seeded, so every run parses the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "generated_lines.h"
#include "runtime/ansi.h"

namespace {

using namespace harbrine;

using Input = bench::GeneratedLines;
using bench::generate_lines;

std::string word(std::mt19937& rng, size_t min_len, size_t max_len) {
  return bench::random_word(rng, min_len, max_len);
}

const Input& plain_input() {
  static const Input input = generate_lines([](std::mt19937& rng) {
    std::string line = "2026-12-19T07:45:12.345Z INFO request";
    const size_t words = std::uniform_int_distribution<size_t>(4, 16)(rng);
    for (size_t i = 0; i < words; ++i) line += " " + word(rng, 2, 10);
    return line;
  });
  return input;
}

// Entries of `ls --color`: directories, executables, links, archives, plain
// files, each wrapped in its colour and a reset.
const Input& listing_input() {
  static const Input input = generate_lines([](std::mt19937& rng) {
    static constexpr std::string_view kColours[] = {"01;34", "01;32",    "01;36", "01;31",
                                                    "00",    "40;33;01", "30;42"};
    std::uniform_int_distribution<size_t> colour(0, std::size(kColours) - 1);
    std::string line;
    for (int i = 0; i < 6; ++i) {
      line += "\x1b[0m\x1b[";
      line += kColours[colour(rng)];
      line += "m" + word(rng, 3, 14) + "\x1b[0m  ";
    }
    return line;
  });
  return input;
}

// A compiler's diagnostic: bold location, coloured severity, the message,
// a quoted source line with a 256-colour and a truecolour highlight.
const Input& compiler_input() {
  static const Input input = generate_lines([](std::mt19937& rng) {
    std::uniform_int_distribution<int> num(1, 999);
    std::string line = "\x1b[1m" + word(rng, 4, 12) + ".cpp:" + std::to_string(num(rng)) + ":" +
                       std::to_string(num(rng)) + ": \x1b[0m";
    line += num(rng) % 2 ? "\x1b[1;31merror: \x1b[0m" : "\x1b[1;35mwarning: \x1b[0m";
    line += "\x1b[1mexpected ';' after " + word(rng, 3, 10) + "\x1b[0m";
    line +=
        " [\x1b[38;5;" + std::to_string(num(rng) % 256) + "m-W" + word(rng, 4, 10) + "\x1b[39m] ";
    line +=
        "\x1b[38;2;" + std::to_string(num(rng) % 256) + ";120;40m" + word(rng, 5, 20) + "\x1b[m";
    return line;
  });
  return input;
}

void run(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    AnsiStyle style;
    for (const auto line : input.lines) benchmark::DoNotOptimize(parse_ansi_spans(line, style));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
}

void BM_AnsiPlain(benchmark::State& state) { run(state, plain_input()); }
void BM_AnsiListing(benchmark::State& state) { run(state, listing_input()); }
void BM_AnsiCompiler(benchmark::State& state) { run(state, compiler_input()); }

BENCHMARK(BM_AnsiPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiCompiler)->Unit(benchmark::kMillisecond);

}  // namespace
