// harbrine-mcp, built beside the benchmarks, as a child process with its
// standard input and output on pipes (shared by the benchmarks that drive
// the real bridge).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace harbrine::bench {

inline std::string bridge_program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "harbrine-mcp").string();
}

// harbrine-mcp with its standard input and output on pipes.
class Bridge {
 public:
  explicit Bridge(const std::string& profile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = bridge_program();
    std::string flag = "--connection-file";
    std::string path = profile;
    char* argv[] = {const_cast<char*>(program.c_str()), flag.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~Bridge() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      // Closing its input ends it; wait a bounded time, then make sure.
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }

  bool ok() const { return pid_ > 0; }

  // initialize, its reply, then the initialized notification.
  bool start_session() {
    return ok() &&
           send(
               "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{"
               "\"protocolVersion\":\"2025-11-25\",\"capabilities\":{},\"clientInfo\":{"
               "\"name\":\"bench\",\"version\":\"1\"}}}\n") &&
           read_line() && send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  }

  bool send(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(in_, line.data(), line.size());
      if (n <= 0) return false;
      line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One line of its output, waiting at most 5 s.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace harbrine::bench
