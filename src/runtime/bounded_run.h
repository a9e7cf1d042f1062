// Short helper programs (lsof and the like) run with a time limit, so one
// that hangs never holds the thread that asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace harbrine {

inline constexpr std::chrono::milliseconds kHelperProgramLimit{3000};

struct BoundedRunOutput {
  std::optional<int> exit_code;  // present when the program exited normally
  bool timed_out = false;        // the limit passed and the group was killed
  std::string out;               // its standard output
  std::string err;               // its standard error, when captured
};

enum class CaptureErr : uint8_t { No = 0, Yes };

// The first executable `name` in the folders of PATH; a name holding a "/"
// is taken as it is. None when nothing is found.
std::optional<std::string> find_on_path(std::string_view name);

// Runs argv[0] (looked up on PATH) in a process group of its own, standard
// input from /dev/null, standard error discarded (or with CaptureErr::Yes
// collected too), the environment with `env` added, and collects its
// standard output. Past `limit` the whole group gets
// SIGKILL. The system error text when it cannot be started.
Result<BoundedRunOutput> run_bounded(const std::vector<std::string>& argv,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::chrono::milliseconds limit = kHelperProgramLimit,
                                     CaptureErr capture_err = CaptureErr::No);

}  // namespace harbrine
