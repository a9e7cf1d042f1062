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
#include "runtime/spawn.h"

namespace harbrine {

std::optional<std::string> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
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
    if (folder.empty()) folder = ".";
    std::string path = std::string(folder) + "/" + std::string(name);
    if (executable(path)) return path;
    if (colon == std::string_view::npos) return std::nullopt;
    from = colon + 1;
  }
}

Result<BoundedRunOutput> run_bounded(const std::vector<std::string>& argv,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::chrono::milliseconds limit) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  std::optional<std::string> program = find_on_path(argv[0]);
  if (!program) return fail(os_error_text(ENOENT));

  platform::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return fail(last_os_error());
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_os_error());
  platform::UniqueFd out_read(pipe_fds[0]);
  platform::UniqueFd out_write(pipe_fds[1]);

  ProcessSpec spec;
  spec.program = std::move(*program);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = std::move(env);
  // A session of its own, so it leads its own process group.
  auto child = spawn_piped(spec, null_fd.get(), out_write.get(), null_fd.get());
  out_write.reset();
  null_fd.reset();
  if (!child) return fail(child.error());

  // The leader stays unreaped until the end, so its group id cannot be
  // reused while the kill below may still name it.
  BoundedRunOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false;
  bool exited = false;
  char buf[4096];
  while (!(eof && exited)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{eof ? -1 : out_read.get(), POLLIN, 0},
                     {exited ? -1 : child->pidfd.get(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      result.timed_out = true;
      break;
    }
    if (fds[1].revents != 0) exited = true;
    if (fds[0].revents != 0) {
      for (;;) {
        const ssize_t n = ::read(out_read.get(), buf, sizeof buf);
        if (n > 0) {
          result.out.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) eof = true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
        break;
      }
    }
  }
  if (result.timed_out) ::kill(-child->pid, SIGKILL);
  const ExitStatus status = peek_exit(child->pidfd.get());
  reap(child->pidfd.get());
  if (!result.timed_out) result.exit_code = status.exit_code;
  return result;
}

}  // namespace harbrine
