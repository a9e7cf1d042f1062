#include "shell/exec_into.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "core/os_error.h"

namespace harbrine {

namespace {

// The children of every thread: a child belongs to the thread that forked it.
std::set<pid_t> current_children() {
  std::set<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    long pid = 0;
    while (in >> pid)
      if (pid > 0) pids.insert(static_cast<pid_t>(pid));
  }
  return pids;
}

// Reaps `pid` if it has ended; true when it is gone (reaped, or not ours).
bool reaped(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc == pid || (rc < 0 && errno == ECHILD);
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void mark_descriptors_cloexec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // An older kernel: one descriptor at a time.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void default_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The C library's own signals (and SIGKILL, SIGSTOP) refuse; nothing else
  // is left ignored or caught for the new image.
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
}

}  // namespace

void end_remaining_children(std::chrono::milliseconds grace) {
  std::set<pid_t> children = current_children();
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!children.empty()) {
    std::erase_if(children, [](pid_t pid) { return reaped(pid); });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : children) kill_and_reap(pid);
  // Children that ended before the list was read, or started meanwhile by a
  // thread still running: none of them may outlive this image unreaped.
  for (pid_t pid : current_children()) kill_and_reap(pid);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void exec_into(const std::filesystem::path& target, const std::vector<std::string>& args,
               const std::vector<std::function<void()>>& hooks) {
  for (const auto& hook : hooks) hook();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  end_remaining_children(std::chrono::seconds(1));
  mark_descriptors_cloexec();
  default_signals();

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(target.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(owned.front().c_str(), argv.data());

  const std::string error = last_os_error();
  std::fprintf(stderr, "harbrine: relaunch failed: %s\n", error.c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace harbrine
