#include "runtime/detached_child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/os_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace harbrine {

namespace {

// From the fork on, only async-signal-safe calls: another thread may have
// held a lock of the allocator at the moment of the fork.
[[noreturn]] void report_and_exit(int pipe_fd) {
  const int err = errno;
  ssize_t ignored = ::write(pipe_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void exec_program(const char* program, char* const* argv, char* const* envp,
                               const char* cwd, int null_fd, int pipe_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (dup2(null_fd, fd) < 0) report_and_exit(pipe_fd);
  }
  // Nothing of ours reaches the program, not even a descriptor someone
  // opened without close-on-exec; the error pipe is closed by the exec.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (cwd != nullptr && chdir(cwd) != 0) report_and_exit(pipe_fd);
  execve(program, argv, envp);
  report_and_exit(pipe_fd);
}

// Our environment with the spec's entries added or replacing.
std::vector<std::string> environment_of(const ProcessSpec& spec) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& entry_pair : spec.env) {
      const std::string& name = entry_pair.first;
      replaced =
          replaced || (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                       entry[name.size()] == '=');
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Status spawn_detached(const ProcessSpec& spec) {
  // Everything the children use is made here: they may not allocate.
  std::vector<std::string> arg_store{spec.program};
  arg_store.insert(arg_store.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_store = environment_of(spec);
  std::vector<char*> argv, envp;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();

  platform::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return fail(last_os_error());
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error());
  platform::UniqueFd read_end(pipe_fds[0]);
  platform::UniqueFd write_end(pipe_fds[1]);

  // No handler of ours may run in the middle process (a signal there would
  // reach our own wake-up pipes): every signal stays blocked until the
  // program's image has reset them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t middle = fork();
  if (middle == 0) {
    // The middle leads a new session, so the program belongs to no
    // terminal of ours and, not being a leader, can never take one.
    if (setsid() < 0) report_and_exit(write_end.get());
    const pid_t program = _Fork();
    if (program < 0) report_and_exit(write_end.get());
    if (program == 0) {
      exec_program(argv[0], argv.data(), envp.data(), cwd, null_device.get(), write_end.get());
    }
    _exit(0);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (middle < 0) return fail(os_error_text(fork_errno));
  write_end.reset();

  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file once the program's exec closed the pipe (and the middle has
  // gone); an error number when a step before it failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return fail(os_error_text(got == sizeof child_errno ? child_errno : EIO));
  return {};
}

}  // namespace harbrine
