// The recent CPU of each project, one sample per metrics tick. A leaf lock.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace harbrine {

inline constexpr size_t kCpuHistoryLength = 86;  // about 172 s at one sample per 2 s

struct CpuHistory {
  std::mutex mutex;
  std::map<std::string, std::deque<float>> rings;  // oldest sample first
};

}  // namespace harbrine
