// The one way the program dies on a broken invariant: the message goes to
// standard error and the process exits with status 101 (no abort signal, no
// core dump). Hooks run first, newest first, so the diagnostics journal can
// leave its panic marker before the process ends.
#pragma once

#include <mutex>
#include <string_view>
#include <type_traits>

namespace harbrine {

// A hook receives the fatal message. It must not throw and must not call
// fatal() itself; a hook that wants the older hooks to run calls the one that
// install_fatal_hook returned.
using FatalHook = void (*)(std::string_view message);

// Installs `hook` and returns the one it replaces (possibly null).
FatalHook install_fatal_hook(FatalHook hook);

// Runs the hook chain, prints the message and exits with status 101.
// Re-entry (a hook that fails fatally) skips the hooks and exits at once.
[[noreturn]] void fatal(std::string_view message);

// Routes std::terminate (an exception nobody caught, a joinable thread
// destroyed) through fatal().
void install_terminate_handler();

// What the design calls a poisoned lock: an exception escaping a section that
// holds a lock leaves shared state half-changed, so it is fatal rather than
// something a later caller could observe.
template <class Mutex, class F>
decltype(auto) with_lock(Mutex& m, F&& body) {
  std::lock_guard<Mutex> guard(m);
  try {
    return std::forward<F>(body)();
  } catch (...) {
    fatal("poisoned lock: an exception escaped a locked section");
  }
}

}  // namespace harbrine
