#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/fatal.h"

extern char** environ;

namespace harbrine::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  const int e = errno;
  fatal("test support: " + what + ": " + std::strerror(e));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Moves a descriptor above the standard three, so that the dup2 calls in a new
// child cannot overwrite one pipe end with another.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) die("fcntl(F_DUPFD_CLOEXEC)");
  close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
  return Pipe{above_stdio(fds[0]), above_stdio(fds[1])};
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) die("fcntl(O_NONBLOCK)");
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True once `pid` has ended; it stays unreaped, so its pid and process group
// id cannot be reused while we may still signal the group.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until `pid` ends, at most until `deadline`, without reaping it.
bool wait_ended(pid_t pid, Clock::time_point deadline) {
  const int pidfd = open_pidfd(pid);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, remaining_ms(deadline));
    } while (r < 0 && errno == EINTR && Clock::now() < deadline);
    close(pidfd);
    return r > 0;
  }
  // No pidfd (an old kernel): poll with short sleeps.
  while (!has_ended(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  return status;
}

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

// The program a name stands for, looked up on PATH as the child will see it.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::stringstream dirs(env_value(env, "PATH"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return name;  // exec fails and the child reports it
}

// Async-signal-safe error report from a child that could not exec.
void child_fail(const char* what, const char* detail) {
  char digits[16];
  int n = 0;
  unsigned e = static_cast<unsigned>(errno);
  do {
    digits[n++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e != 0 && n < 15);
  auto put = [](const char* s) { (void)!write(2, s, std::strlen(s)); };
  put("test support: ");
  put(what);
  put(" ");
  put(detail);
  put(": errno ");
  while (n > 0) (void)!write(2, &digits[--n], 1);
  put("\n");
  _exit(127);
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input
  int out = -1;  // our end of its standard output
  int err = -1;  // our end of its standard error; -1 when it shares ours
};

Spawned spawn(const std::vector<std::string>& argv, const ChildOptions& options, bool capture_err) {
  if (argv.empty()) fatal("test support: empty argv");

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);

  std::vector<std::string> args;
  if (options.as_unprivileged_user) {
    // Found on this process's PATH: the child's may have been narrowed.
    const char* path = std::getenv("PATH");
    const std::string setpriv = resolve_program(
        "setpriv", {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")});
    args = {setpriv, "--reuid=" + std::to_string(unprivileged_uid()),
            "--regid=" + std::to_string(unprivileged_gid()), "--clear-groups", "--"};
  }
  args.push_back(resolve_program(argv[0], env));
  args.insert(args.end(), argv.begin() + 1, argv.end());

  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = capture_err ? make_pipe() : Pipe{};
  // Closed by the exec (close-on-exec) or by the child's exit: until then the
  // child is a copy of this process and holds every descriptor it holds.
  Pipe exec_done = make_pipe();

  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The pipe ends are all above 2, so these cannot clobber each other;
    // dup2 leaves the copies open across exec.
    if (dup2(in.read, 0) < 0 || dup2(out.write, 1) < 0) child_fail("dup2", "");
    if (capture_err && dup2(err.write, 2) < 0) child_fail("dup2", "");
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) child_fail("chdir", cwd.c_str());
    execve(c_args[0], c_args.data(), c_env.data());
    child_fail("exec", c_args[0]);
  }
  // Also from this side, so that the group exists before we may signal it.
  setpgid(pid, pid);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(exec_done.write);
  pollfd done{exec_done.read, POLLIN, 0};
  while (poll(&done, 1, 10000) < 0 && errno == EINTR) {
  }
  close_fd(exec_done.read);
  return Spawned{pid, in.write, out.read, err.read};
}

// Writes to a pipe whose reader may be gone without dying of SIGPIPE: the
// signal is blocked in this thread, and one it raised is taken back before
// the mask is restored.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Feeds `data` to `fd` without blocking; closes it when done or broken.
void feed(int& fd, const std::string& data, size_t& written) {
  while (fd >= 0 && written < data.size()) {
    const ssize_t n = write_no_sigpipe(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      close_fd(fd);  // the child stopped reading
    }
  }
  close_fd(fd);
}

// Reads what is there; closes `fd` at end of file.
void drain(int& fd, std::string& into) {
  char buf[65536];
  while (fd >= 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      close_fd(fd);
    }
  }
}

std::string proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// "pid (name) S ppid ...": the name may hold spaces and parentheses, so the
// fields after it are found from the last ')'.
bool parse_stat(const std::string& stat, std::string& name, char& state, pid_t& ppid) {
  const auto open = stat.find('(');
  const auto close_paren = stat.rfind(')');
  if (open == std::string::npos || close_paren == std::string::npos || close_paren < open) {
    return false;
  }
  name = stat.substr(open + 1, close_paren - open - 1);
  std::istringstream rest(stat.substr(close_paren + 1));
  long parent = 0;
  if (!(rest >> state >> parent)) return false;
  ppid = static_cast<pid_t>(parent);
  return true;
}

std::string describe(pid_t pid) {
  std::string name;
  char state = '?';
  pid_t ppid = 0;
  if (!parse_stat(proc_stat(pid), name, state, ppid)) return std::to_string(pid) + " (gone)";
  return std::to_string(pid) + " (" + name + ", state " + state + ", parent " +
         std::to_string(ppid) + ")";
}

void make_removable(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    make_removable(it->path());
  }
}

// Fails the test binary when it ends with a descendant still alive (a
// zombie too: that is a child nobody reaped). The leftovers are then killed
// and our own children reaped, so they do not outlive the run.
class NoLeftoverProcesses : public ::testing::Environment {
 public:
  void TearDown() override {
    // A short grace for a reaper that is still on its way.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    std::vector<pid_t> left = live_descendants();
    while (!left.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = live_descendants();
    }
    if (left.empty()) return;
    std::string list;
    for (pid_t pid : left) list += "\n  " + describe(pid);
    ADD_FAILURE() << "the test binary left " << left.size() << " process(es) behind:" << list;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

// A private HOME for the whole binary, set before any thread starts: the
// login shells that tests start (services, actions, lookups) then read no
// start-up file of the machine's user. One killed in the middle of such a
// file can leave the user's own tools locked for every later shell (pyenv's
// rehash lock makes each wait a minute).
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // A threadsafe death test's child runs this binary again and never
    // tears down; it keeps the HOME it inherited from its parent.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    home_ = std::make_unique<TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new PrivateHome);
  ::testing::AddGlobalTestEnvironment(new NoLeftoverProcesses);
  return true;
}();

}  // namespace

// --- folders, umask, environment, files ---------------------------------

namespace {

constexpr std::string_view kTempPrefix = "harbrine-test-";
std::once_flag swept_once;

// Whether the folder `name` names (a TempDir's) belongs to no running
// process: its pid has gone, or, for the older names without one, it is
// empty.
bool abandoned_temp_dir(const std::filesystem::path& dir, std::string_view name) {
  const std::string_view rest = name.substr(kTempPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    std::error_code ec;
    return std::filesystem::is_empty(dir, ec) && !ec;
  }
  const std::string_view digits = rest.substr(0, dash);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      digits.size() > 9) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void sweep_stale_temp_dirs(const std::filesystem::path& base, std::chrono::seconds age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto changed = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || now - changed < age) continue;
    if (!abandoned_temp_dir(it->path(), name)) continue;
    if (fs::remove_all(it->path(), entry_ec) == static_cast<std::uintmax_t>(-1)) {
      make_removable(it->path());
      fs::remove_all(it->path(), entry_ec);
    }
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  const std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
  std::call_once(swept_once, [&] { sweep_stale_temp_dirs(folder, std::chrono::minutes(30)); });
  std::string pattern =
      folder + "/" + std::string(kTempPrefix) + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern);
  char resolved[PATH_MAX];
  if (realpath(pattern.c_str(), resolved) == nullptr) die("realpath " + pattern);
  path_ = resolved;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    // A test that took away its own permissions (not an obstacle for root).
    make_removable(path_);
    std::filesystem::remove_all(path_, ec);
  }
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(old_); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "read_file " << path << ": " << std::strerror(errno);
    return {};
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ADD_FAILURE() << "read_file " << path << ": " << std::strerror(errno);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    ADD_FAILURE() << "write_file " << path << ": " << std::strerror(errno);
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write_file " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool Report::has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t Report::index(const std::string& key) const {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == key || lines[i].rfind(key + ":", 0) == 0) return i;
  return lines.size();
}

Report read_report(const std::filesystem::path& path) {
  Report report;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    report.lines.push_back(line);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) report.values[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return report;
}

std::filesystem::path child_program(const std::string& name) {
  if (const char* dir = std::getenv("HARBRINE_TEST_BIN_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir) / name;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fatal("test support: cannot read /proc/self/exe: " + ec.message());
  return self.parent_path() / name;
}

// --- children ---------------------------------------------------------------

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const ChildOptions& options) {
  const auto deadline = Clock::now() + limit;
  Spawned child = spawn(argv, options, true);
  set_nonblocking(child.in);
  set_nonblocking(child.out);
  set_nonblocking(child.err);

  ChildResult result;
  size_t written = 0;
  feed(child.in, options.stdin_data, written);

  int pidfd = open_pidfd(child.pid);
  bool ended = false;
  while (!ended || child.out >= 0 || child.err >= 0) {
    if (!ended && pidfd < 0 && has_ended(child.pid)) ended = true;
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) break;
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(child.out, POLLIN);
    add(child.err, POLLIN);
    add(child.in, POLLOUT);
    add(ended ? -1 : pidfd, POLLIN);
    // Without a pidfd the child's end is noticed by polling every few ms.
    const int r = poll(fds, n, pidfd < 0 && !ended ? std::min(wait_ms, 5) : wait_ms);
    if (r < 0 && errno != EINTR) die("poll");
    if (r <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == child.out) {
        drain(child.out, result.out);
      } else if (fd == child.err) {
        drain(child.err, result.err);
      } else if (fd == child.in) {
        feed(child.in, options.stdin_data, written);
      } else if (fd == pidfd) {
        ended = true;
      }
    }
  }
  close_fd(pidfd);
  if (!ended || child.out >= 0 || child.err >= 0) {
    // Past the limit: the child, or something it started that still holds its
    // output, is killed with its whole group.
    result.timed_out = true;
    ::kill(-child.pid, SIGKILL);
    drain(child.out, result.out);
    drain(child.err, result.err);
  } else {
    // The leader is unreaped, so the group id is still ours: clear out any
    // member that outlived it.
    ::kill(-child.pid, SIGKILL);
  }
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);

  const int status = reap(child.pid);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  Spawned child = spawn(argv, options, false);
  pid_ = child.pid;
  out_fd_ = child.out;
  set_nonblocking(out_fd_);
  set_nonblocking(child.in);
  size_t written = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  feed(child.in, options.stdin_data, written);
  while (child.in >= 0 && remaining_ms(deadline) > 0) {
    pollfd p{child.in, POLLOUT, 0};
    if (poll(&p, 1, remaining_ms(deadline)) > 0) feed(child.in, options.stdin_data, written);
  }
  if (child.in >= 0) {
    ADD_FAILURE() << "the child did not take its standard input within 10 s";
    close_fd(child.in);
  }
}

Child::~Child() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (wait_ended(pid_, Clock::now() + std::chrono::seconds(10))) {
      reap(pid_);
    } else {
      ADD_FAILURE() << "child " << pid_ << " survived SIGKILL for 10 s";
    }
  }
  close_fd(out_fd_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      if (buffer_.empty()) return std::nullopt;
      std::string last = std::move(buffer_);  // a last line without its newline
      buffer_.clear();
      return last;
    }
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) die("poll");
    if (r > 0) drain(out_fd_, buffer_);
  }
}

void Child::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  if (!wait_ended(pid_, Clock::now() + limit)) return std::nullopt;
  // The group goes with its leader (its id is still reserved by the
  // unreaped leader), so nothing it started outlives the wait.
  ::kill(-pid_, SIGKILL);
  status_ = reap(pid_);
  reaped_ = true;
  return status_;
}

// --- the unprivileged user, descendants ---------------------------------------

uid_t unprivileged_uid() {
  static const uid_t uid = [] {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r("nobody", &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
      fatal("test support: no user \"nobody\"");
    }
    return pw.pw_uid;
  }();
  return uid;
}

gid_t unprivileged_gid() {
  static const gid_t gid = [] {
    group gr{};
    group* found = nullptr;
    char buf[4096];
    if (getgrnam_r("nogroup", &gr, buf, sizeof buf, &found) != 0 || found == nullptr) {
      fatal("test support: no group \"nogroup\"");
    }
    return gr.gr_gid;
  }();
  return gid;
}

std::vector<pid_t> live_descendants() {
  const pid_t self = getpid();
  std::map<pid_t, pid_t> parent;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) die("opendir /proc");
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string name;
    char state = '?';
    pid_t ppid = 0;
    if (parse_stat(proc_stat(static_cast<pid_t>(pid)), name, state, ppid)) {
      parent[static_cast<pid_t>(pid)] = ppid;
    }
  }
  closedir(proc);

  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    pid_t up = ppid;
    // The walk is bounded: a pid read while it was being reused could close a loop.
    for (size_t steps = 0; up > 0 && steps < parent.size(); ++steps) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
      const auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
  }
  return found;
}

}  // namespace harbrine::testing
