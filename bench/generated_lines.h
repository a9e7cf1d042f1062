// Generated input for the throughput benchmarks: about 16 MiB of lines from
// a fixed seed, so every run reads the same bytes.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace harbrine::bench {

inline constexpr size_t kGeneratedBytes = 16u << 20;

struct GeneratedLines {
  std::string bytes;                    // the lines, each ended by a line feed
  std::vector<std::string_view> lines;  // into `bytes`, without the line feeds
};

// Lines from `make_line(rng)` until `size` bytes are reached.
template <class MakeLine>
GeneratedLines generate_lines(MakeLine make_line, size_t size = kGeneratedBytes) {
  GeneratedLines input;
  std::mt19937 rng(20261219);
  input.bytes.reserve(size + 4096);
  while (input.bytes.size() < size) {
    input.bytes += make_line(rng);
    input.bytes += '\n';
  }
  std::string_view all(input.bytes);
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    input.lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return input;
}

inline std::string random_word(
    std::mt19937& rng, size_t min_len, size_t max_len,
    std::string_view letters = "abcdefghijklmnopqrstuvwxyz_-.0123456789") {
  std::uniform_int_distribution<size_t> len(min_len, max_len);
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  std::string w(len(rng), ' ');
  for (char& c : w) c = letters[pick(rng)];
  return w;
}

}  // namespace harbrine::bench
