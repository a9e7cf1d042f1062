/*
 * Runs one child with its streams on the null device, either waited for with its output captured
 * or left to itself. The waiting form holds the caller in a poll loop over the output pipe and the
 * child's pidfd, until both are finished or the deadline passes. The detached form leaves the reap
 * to a handler on the executor.
 */
#include "runtime/captured.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>

#include "core/os_error.h"
#include "platform/unique_fd.h"

namespace harbrine {

namespace {

using Clock = std::chrono::steady_clock;

// The kill comes first: until the reap the child keeps its pid, so the group number cannot have
// passed to another process.
void kill_group_and_reap(const SpawnedChild& child) {
  ::kill(-child.pid, SIGKILL);
  reap(child.pidfd.get());
}

}  // namespace

Result<CapturedRun> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  platform::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return fail(last_os_error());
  Result<SpawnedChild> started =
      spawn_piped(spec, null_device.get(), write_end.get(), null_device.get());
  // The parent's copy must close, or the pipe would never reach end of file and the loop would run
  // into the limit.
  write_end.reset();
  if (!started) return fail(started.error());
  const SpawnedChild& child = *started;

  CapturedRun run;
  bool open = true;
  bool exited = false;
  char buf[8192];
  // A child that exits while a descendant holds the pipe keeps the loop going, as does one that
  // closes its output and runs on.
  while (open || !exited) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Whatever still holds the pipe belongs to the group.
      kill_group_and_reap(child);
      return fail(std::string(kTimedOut));
    }
    pollfd polls[2] = {{open ? read_end.get() : -1, POLLIN, 0},
                       {exited ? -1 : child.pidfd.get(), POLLIN, 0}};
    const int ready = ::poll(polls, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      const std::string error = last_os_error();
      kill_group_and_reap(child);
      return fail(error);
    }
    if (ready <= 0) continue;
    if (polls[0].revents != 0) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        // Output past the cap is still read but dropped, so the child does not block on a full
        // pipe: with 100 bytes of room, a read of 8192 appends 100.
        const size_t room = kMaxCapturedOutput - run.out.size();
        run.out.append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        open = false;
      }
    }
    if (polls[1].revents != 0) exited = true;
  }
  // Peeked before the reap, which would lose the status.
  run.exit = peek_exit(child.pidfd.get());
  reap(child.pidfd.get());
  return run;
}

Status spawn_detached(const asio::any_io_executor& executor, const ProcessSpec& spec) {
  platform::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return fail(last_os_error());
  const int null_fd = null_device.get();
  Result<SpawnedChild> started = spawn_piped(spec, null_fd, null_fd, null_fd);
  if (!started) return fail(started.error());
  auto pidfd = std::make_shared<asio::posix::stream_descriptor>(executor, started->pidfd.release());
  // The handler's copy of the pointer keeps the pidfd open until the child ends.
  pidfd->async_wait(asio::posix::stream_descriptor::wait_read, [pidfd](const std::error_code&) {
    reap(pidfd->native_handle());
    std::error_code ignored;
    pidfd->close(ignored);
  });
  return {};
}

}  // namespace harbrine
