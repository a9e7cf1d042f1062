// A port holder for the tests: a python process in a session of its own
// (never a socket of the test binary) listening on an ephemeral loopback
// port, killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/records.h"
#include "runtime/stop.h"
#include "support/support.h"

extern char** environ;

namespace harbrine::testing {

class Holder {
 public:
  struct Options {
    bool ignore_term = false;
    std::string name = "python3";  // its command name, as lsof shows it
    std::string cwd = "/";         // its current folder
  };
  Holder() : Holder(Options{}) {}
  explicit Holder(const Options& options) : name_(options.name) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string script =
        "import ctypes,os,socket,signal,sys,time\n"
        "os.chdir(sys.argv[1])\n"
        "ctypes.CDLL(None).prctl(15, sys.argv[2].encode(), 0, 0, 0)\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n" +
        std::string(options.ignore_term ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") +
        "sys.stdout.write(str(s.getsockname()[1])+'\\n'); sys.stdout.flush()\n"
        "time.sleep(100)\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* argv[] = {"setsid",       "python3",           "-c",
                          script.c_str(), options.cwd.c_str(), options.name.c_str(),
                          nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "setsid", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
           ::read(fds[0], &c, 1) == 1) {
      line += c;
    }
    ::close(fds[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    EXPECT_NE(port_, 0) << "the holder did not listen";
  }
  ~Holder() { kill_and_reap(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // Ends it from outside, as a user would, and reaps it so it does not
  // linger as a zombie with its identity.
  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Alive and not a zombie: its socket is still open.
  bool listening() const {
    if (pid_ <= 0) return false;
    const std::string text = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }
  PortHolder record(const std::string& cwd) const {
    PortHolder h;
    h.identity = process_identity(pid_);
    h.pid = pid_;
    h.pgid = ::getpgid(pid_);
    h.name = name_;
    h.cwd = cwd;
    return h;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace harbrine::testing
