// Short-lived helper programs (login-shell look-ups, launchers): each leads
// its own process group, so a time limit ends the whole group, and each is
// reaped through its pidfd, never by waitpid(-1).
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <string>

#include "core/result.h"
#include "runtime/spawn.h"

namespace harbrine {

struct CapturedRun {
  ExitStatus exit;
  std::string out;  // standard output, at most kMaxCapturedOutput bytes of it
};

inline constexpr size_t kMaxCapturedOutput = 1 << 20;
inline constexpr std::string_view kTimedOut = "timed out";

// Runs `spec` with standard input and error on the null device and standard
// output captured, and waits until it has exited and its output has closed.
// Past `limit` its whole group is killed and the error is kTimedOut; a
// failed start gives the system's error text. Blocks the caller: not for the
// main thread or a worker.
Result<CapturedRun> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit);

// Starts `spec` with every standard stream on the null device and does not
// wait for it; `executor` reaps it when it ends.
Status spawn_detached(const asio::any_io_executor& executor, const ProcessSpec& spec);

}  // namespace harbrine
