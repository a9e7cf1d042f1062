/*
 * Runs a helper program with a time limit and collects its output. run_bounded resolves the
 * program through find_on_path, starts it with pipes for the captured streams, then polls those
 * pipes and the child's pidfd together. It finishes when the streams have closed and the child has
 * exited, or kills the process group at the deadline. Either way the child is reaped last.
 */
#include "runtime/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/os_error.h"
#include "platform/unique_fd.h"
#include "runtime/group_signal.h"
#include "runtime/spawn.h"

namespace harbrine {

std::optional<std::string> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as a path as it stands, and PATH is not searched.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executable(path)) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  const std::string_view folders = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    const size_t colon = folders.find(':', from);
    std::string_view folder = folders.substr(
        from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    // An empty PATH entry means the current directory: "/bin::/usr/bin" tries "./name" second.
    if (folder.empty()) folder = ".";
    std::string path = std::string(folder) + "/" + std::string(name);
    if (executable(path)) return path;
    if (colon == std::string_view::npos) return std::nullopt;
    from = colon + 1;
  }
}

Result<BoundedRunOutput> run_bounded(const std::vector<std::string>& argv,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::chrono::milliseconds limit, CaptureErr capture_err) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  std::optional<std::string> program = find_on_path(argv[0]);
  if (!program) return fail(os_error_text(ENOENT));

  platform::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return fail(last_os_error());
  const bool want_err = capture_err == CaptureErr::Yes;
  platform::UniqueFd read_ends[2];
  platform::UniqueFd write_ends[2];
  for (int i = 0; i < (want_err ? 2 : 1); ++i) {
    int pipe_fds[2];
    // Non-blocking ends let the read loop below drain a pipe until EAGAIN without hanging past the
    // deadline.
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_os_error());
    read_ends[i].reset(pipe_fds[0]);
    write_ends[i].reset(pipe_fds[1]);
  }

  ProcessSpec spec;
  spec.program = std::move(*program);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = std::move(env);
  // A session of its own, so it leads its own process group.
  auto child = spawn_helper(spec, null_fd.get(), write_ends[0].get(),
                            want_err ? write_ends[1].get() : null_fd.get());
  // While the parent keeps a write end open, its pipe never reaches end of file, and the loop
  // would run until the limit.
  write_ends[0].reset();
  write_ends[1].reset();
  null_fd.reset();
  if (!child) return fail(child.error());

  // The leader stays unreaped until the end, so its group id cannot be
  // reused while the kill below may still name it.
  BoundedRunOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, want_err};
  bool exited = false;
  char buf[4096];
  // Exit alone is not enough: output may still sit in the pipes. A descendant that keeps a write
  // end open therefore holds the loop until the deadline.
  while (open[0] || open[1] || !exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // poll ignores negative descriptors and leaves their revents at 0, which is how finished
    // sources drop out.
    pollfd fds[3] = {{open[0] ? read_ends[0].get() : -1, POLLIN, 0},
                     {open[1] ? read_ends[1].get() : -1, POLLIN, 0},
                     {exited ? -1 : child->pidfd.get(), POLLIN, 0}};
    // The remaining time was cut to whole milliseconds, so 2.7 ms counts as 2 and waits 3 instead
    // of waking early. A failure other than EINTR takes the timeout path, so the group is still
    // killed.
    if (poll(fds, 3, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      result.timed_out = true;
      break;
    }
    if (fds[2].revents != 0) exited = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        const ssize_t n = ::read(read_ends[i].get(), buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) open[i] = false;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) open[i] = false;
        break;
      }
    }
  }
  if (result.timed_out) (void)signal_group(child->pid, SIGKILL);
  // The status is read before reaping, which discards it. After a timeout the exit code is left at
  // its default.
  const ExitStatus status = peek_exit(child->pidfd.get());
  reap(child->pidfd.get());
  if (!result.timed_out) result.exit_code = status.exit_code;
  return result;
}

}  // namespace harbrine
