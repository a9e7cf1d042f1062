// Starting a child on a pseudo-terminal as the leader of its own session.
#pragma once

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"
#include "runtime/pty.h"

namespace harbrine {

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // without argv[0], which is `program`
  std::string cwd;
  // Added to (or replacing in) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// A started child. Dropping it does not kill the process; the pidfd keeps
// its identity so an exit can be awaited without waitpid(-1).
struct SpawnedChild {
  pid_t pid = -1;
  platform::UniqueFd pidfd;
};

// fork and exec: the child resets every signal disposition and its mask,
// makes itself a session leader, takes the pty's slave end as its
// controlling terminal and standard streams, changes to `cwd` and execs. Any
// failure of those comes back through a close-on-exec pipe as the system
// error text; the failed child is reaped before this returns.
Result<SpawnedChild> spawn_on_pty(const ProcessSpec& spec, const PtyPair& pty);
// The same without a terminal: `in`, `out` and `err` become the child's
// standard streams, and an empty `cwd` leaves the working folder as it is.
Result<SpawnedChild> spawn_piped(const ProcessSpec& spec, int in, int out, int err);
// A short-lived helper program, started cheaply with posix_spawn: the same
// session, signals and streams as spawn_piped, every other descriptor
// closed, `cwd` ignored (it runs in ours). `program` is a path.
Result<SpawnedChild> spawn_helper(const ProcessSpec& spec, int in, int out, int err);

// How a reaped or waited child ended.
struct ExitStatus {
  bool waited = false;           // false: the wait itself failed
  std::optional<int> exit_code;  // present when the child exited normally
  int signal = 0;                // the ending signal otherwise
};

// Reads the end of an exited child without reaping it (WNOWAIT), so its pid
// (and so its group id) stays reserved while the group is still signalled.
// Blocks until the child has ended: only for a thread that may wait.
ExitStatus peek_exit(int pidfd);
// The same without waiting (WNOHANG): none while the child still runs.
std::optional<ExitStatus> try_peek_exit(int pidfd);
// Calls `done` on the descriptor's executor with the child's end, not
// reaped, once it has exited. A wake-up that finds it still running (a wait
// that failed or woke early) waits again, 100 ms later when the wait
// failed, so no worker ever waits in waitid. A cancelled wait calls
// nothing. `pidfd` must outlive the call of `done`.
void async_wait_exit(asio::posix::stream_descriptor& pidfd,
                     std::function<void(const ExitStatus&)> done);
// Reaps the child. Returns false when that failed.
bool reap(int pidfd);

}  // namespace harbrine
