// The one table of an enumeration's wire words. The enumeration's values are
// 0 .. N-1 in the table's order, so a value and its word cannot drift apart,
// and a word read from outside either names a value or is refused.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/fatal.h"

namespace harbrine {

template <class E, size_t N>
class EnumWords {
 public:
  constexpr explicit EnumWords(std::array<std::string_view, N> words) : words_(words) {}

  std::string_view word(E value) const {
    const auto index = static_cast<size_t>(value);
    if (index >= N) fatal("enumeration value out of range");
    return words_[index];
  }

  std::optional<E> find(std::string_view word) const {
    for (size_t i = 0; i < N; ++i) {
      if (words_[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
  }

  static constexpr size_t size() { return N; }

 private:
  std::array<std::string_view, N> words_;
};

}  // namespace harbrine
