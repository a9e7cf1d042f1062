#include "core/utf8.h"

namespace harbrine {
namespace {

bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    if (starts_code_point(c)) ++n;
  }
  return n;
}

std::string cut_code_points(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (starts_code_point(text[i])) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace harbrine
