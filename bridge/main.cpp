// harbrine-mcp: the MCP server that an AI client starts with the path of one
// connection profile. It speaks MCP on standard input and output and forwards
// every tool call over the application's private socket.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "bridge/server.h"
#include "core/fatal.h"

namespace {

void say(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A standard descriptor closed at start would be taken by the next one we
// open: standard input would then be our own wake-up event (and the session
// would wait on it for ever), or a line meant for the client would land in a
// socket or file. Such a descriptor is held on /dev/null instead, before
// anything else is opened.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);  // fd was taken meanwhile
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  harbrine::install_terminate_handler();
  // A client that closes our output must end us with status 0, not by a
  // signal: writes then fail with EPIPE instead (sends use MSG_NOSIGNAL too).
  ::signal(SIGPIPE, SIG_IGN);

  const int args = argc - 1;
  if (args == 1 &&
      (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    say("harbrine-mcp 0.1.0 \xE2\x80\x94 --connection-file ABSOLUTE_PROFILE_PATH\n");
    return 0;
  }
  if (args != 2 || std::strcmp(argv[1], "--connection-file") != 0 || argv[2][0] != '/') {
    say("harbrine-mcp: expected --connection-file ABSOLUTE_PROFILE_PATH\n");
    return 2;
  }

  // The profile is not opened here: a missing or untrusted one is reported by
  // every tool call as its result.
  if (!harbrine::bridge::run_session(STDIN_FILENO, STDOUT_FILENO, argv[2])) {
    say("harbrine-mcp: protocol session ended\n");
    return 1;
  }
  return 0;
}
