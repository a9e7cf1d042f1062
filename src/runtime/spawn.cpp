#include "runtime/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/os_error.h"
#include "runtime/group_signal.h"

extern char** environ;

namespace harbrine {
namespace {

// Only async-signal-safe calls from here until exec: the parent may have
// other threads holding malloc or other locks at fork time.
[[noreturn]] void child_fail(int pipe_fd) {
  int err = errno;
  ssize_t ignored = ::write(pipe_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

void move_to(int from, int to, int pipe_fd) {
  if (from == to) {
    // dup2 onto itself would keep close-on-exec set.
    if (fcntl(to, F_SETFD, 0) != 0) child_fail(pipe_fd);
  } else if (dup2(from, to) < 0) {
    child_fail(pipe_fd);
  }
}

// Every descriptor from 3 up becomes close-on-exec: the ones this program
// opens already are, but one inherited from whoever started the application
// would otherwise reach the service. The error pipe is close-on-exec too, so
// it still reports a failed exec.
void cloexec_from_three(int max_fd) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp,
                            const char* cwd, int in, int out, int err, bool take_terminal,
                            int pipe_fd, int max_fd) {
  // The parent ignores SIGPIPE and may block signals; a service should see
  // the defaults, as in a terminal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (setsid() < 0) child_fail(pipe_fd);
  // The source descriptors are all 3 or above unless the parent's standard
  // streams were closed, so move them in an order that cannot clobber: first
  // lift any that sit on 0..2 out of the way.
  int fds[3] = {in, out, err};
  for (int& fd : fds) {
    if (fd <= 2) {
      int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (lifted < 0) child_fail(pipe_fd);
      fd = lifted;
    }
  }
  for (int i = 0; i < 3; ++i) move_to(fds[i], i, pipe_fd);
  cloexec_from_three(max_fd);
  if (take_terminal && ioctl(0, TIOCSCTTY, 0) != 0) child_fail(pipe_fd);
  if (cwd != nullptr && chdir(cwd) != 0) child_fail(pipe_fd);
  execve(program, argv, envp);
  child_fail(pipe_fd);
}

// Ours with the spec's entries added or replacing.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : spec.env) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) env_store.push_back(name + "=" + value);
  return env_store;
}

// The argument and environment vectors of a child, built before it starts:
// neither a forked child nor a spawn may allocate. The pointers point into
// the strings, so this stays where it was built.
struct ChildVectors {
  explicit ChildVectors(const ProcessSpec& spec) : env_store(child_environment(spec)) {
    arg_store.push_back(spec.program);
    for (const auto& a : spec.args) arg_store.push_back(a);
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ChildVectors(const ChildVectors&) = delete;
  ChildVectors& operator=(const ChildVectors&) = delete;

  std::vector<std::string> arg_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

void reap_pid(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The started child, or, without a pidfd to follow it by, the child killed
// and reaped: it is not left running unseen.
Result<SpawnedChild> followed_child(pid_t pid, platform::UniqueFd pidfd, int pidfd_errno) {
  if (!pidfd.valid()) {
    (void)signal_group(pid, SIGKILL);
    reap_pid(pid);
    return fail(os_error_text(pidfd_errno));
  }
  return SpawnedChild{pid, std::move(pidfd)};
}

Result<SpawnedChild> spawn_with_streams(const ProcessSpec& spec, int in, int out, int err,
                                        bool take_terminal) {
  const ChildVectors vectors(spec);

  // The fallback of cloexec_from_three walks the descriptor table up to
  // the limit, read here since the child may only make async-signal-safe
  // calls.
  rlimit limit{};
  int max_fd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error());
  platform::UniqueFd read_end(pipe_fds[0]);
  platform::UniqueFd write_end(pipe_fds[1]);

  const pid_t pid = fork();
  if (pid < 0) return fail(last_os_error());
  if (pid == 0) {
    // A terminal's child always changes folder (an empty one fails); a piped
    // child with none stays in ours.
    const bool stay = spec.cwd.empty() && !take_terminal;
    run_child(spec.program.c_str(), vectors.argv.data(), vectors.envp.data(),
              stay ? nullptr : spec.cwd.c_str(), in, out, err, take_terminal, write_end.get(),
              max_fd);
  }
  write_end.reset();

  // Taken before anything can reap the child, so it names this process.
  // glibc 2.36 declares pidfd_open without C linkage; the system call is the
  // same. The descriptor is always close-on-exec.
  platform::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_errno = errno;

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);

  if (got > 0) {
    // exec did not happen: reap the failed child by its pid alone.
    reap_pid(pid);
    return fail(os_error_text(got == sizeof child_errno ? child_errno : EIO));
  }
  return followed_child(pid, std::move(pidfd), pidfd_errno);
}

// waitid on the pidfd without reaping; `si_pid` stays 0 when WNOHANG found
// the child still running.
ExitStatus peek_with(int pidfd, int flags, bool* running) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT | flags);
  } while (rc < 0 && errno == EINTR);
  ExitStatus out;
  if (rc != 0) return out;
  if (info.si_pid == 0) {
    *running = true;
    return out;
  }
  out.waited = true;
  if (info.si_code == CLD_EXITED) {
    out.exit_code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

}  // namespace

Result<SpawnedChild> spawn_on_pty(const ProcessSpec& spec, const PtyPair& pty) {
  return spawn_with_streams(spec, pty.child_stdin.get(), pty.child_stdout.get(),
                            pty.child_stderr.get(), true);
}

Result<SpawnedChild> spawn_piped(const ProcessSpec& spec, int in, int out, int err) {
  return spawn_with_streams(spec, in, out, err, false);
}

Result<SpawnedChild> spawn_helper(const ProcessSpec& spec, int in, int out, int err) {
  const ChildVectors vectors(spec);

  // The dup2 actions run in order, so a source on 0..2 (our own standard
  // streams closed) could be overwritten before it is used: lift it first.
  platform::UniqueFd lifted[3];
  int fds[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] > 2) continue;
    lifted[i].reset(fcntl(fds[i], F_DUPFD_CLOEXEC, 3));
    if (!lifted[i].valid()) return fail(last_os_error());
    fds[i] = lifted[i].get();
  }

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(os_error_text(rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(os_error_text(rc));
  }
  // Defaults for every signal and an empty mask, as a terminal would give;
  // a session of its own so the group can be killed at the limit.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  for (int i = 0; i < 3 && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&actions, fds[i], i);
  // Nothing else of ours reaches the helper, not even a descriptor someone
  // opened without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // glibc's posix_spawn shares our memory until the exec (no copy of a
  // process with hundreds of threads), and reports a failed exec here,
  // having reaped that child.
  if (rc == 0)
    rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, vectors.argv.data(),
                     vectors.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));

  platform::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_errno = errno;
  return followed_child(pid, std::move(pidfd), pidfd_errno);
}

ExitStatus peek_exit(int pidfd) {
  bool running = false;
  return peek_with(pidfd, 0, &running);
}

std::optional<ExitStatus> try_peek_exit(int pidfd) {
  bool running = false;
  ExitStatus out = peek_with(pidfd, WNOHANG, &running);
  if (running) return std::nullopt;
  return out;
}

void async_wait_exit(asio::posix::stream_descriptor& pidfd,
                     std::function<void(const ExitStatus&)> done) {
  pidfd.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [&pidfd, done = std::move(done)](const std::error_code& ec) mutable {
        // Cancelled: the owner has closed the descriptor.
        if (ec == asio::error::operation_aborted) return;
        if (const std::optional<ExitStatus> exit = try_peek_exit(pidfd.native_handle())) {
          done(*exit);
        } else if (!ec) {
          async_wait_exit(pidfd, std::move(done));
        } else {
          auto pause = std::make_shared<asio::steady_timer>(pidfd.get_executor(),
                                                            std::chrono::milliseconds(100));
          pause->async_wait(
              [pause, &pidfd, done = std::move(done)](const std::error_code&) mutable {
                async_wait_exit(pidfd, std::move(done));
              });
        }
      });
}

bool reap(int pidfd) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace harbrine
