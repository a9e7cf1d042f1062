#include "core/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>

namespace harbrine {

namespace {

std::atomic<FatalHook> g_hook{nullptr};
std::atomic<bool> g_dying{false};

// Straight to the descriptor: stdio may hold a lock that a dying thread
// never releases.
void write_stderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void print_line(std::string_view message) {
  write_stderr(message);
  write_stderr("\n");
}

[[noreturn]] void on_terminate() noexcept {
  std::string message = "terminate called without an active exception";
  try {
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = std::string("terminate called after an uncaught exception: ") + e.what();
      } catch (...) {
        message = "terminate called after an uncaught exception of unknown type";
      }
    }
  } catch (...) {
    // Building the text failed (out of memory); the fixed text still says enough.
  }
  fatal(message);
}

}  // namespace

FatalHook install_fatal_hook(FatalHook hook) { return g_hook.exchange(hook); }

void fatal(std::string_view message) {
  if (g_dying.exchange(true)) {
    // A hook failed fatally, or another thread is already dying: no more
    // hooks, just say why and go.
    print_line(message);
    ::_exit(101);
  }
  if (FatalHook hook = g_hook.load()) hook(message);
  print_line(message);
  ::_exit(101);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace harbrine
