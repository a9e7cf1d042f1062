/*
 * Counts detached threads in a shared state block that each thread co-owns, so a thread may
 * outlive the object that started it.
 */
#include "runtime/detached_threads.h"

#include <system_error>
#include <thread>

#include "core/os_error.h"

namespace harbrine {

Status DetachedThreads::start(std::function<void()> body) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    // Counted before the thread exists, so wait_idle cannot report idle between a successful start
    // and the first step of the body; when no thread could be made, the catch below takes the
    // count back.
    ++state->running;
  }
  const auto finished = [](State& s) {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (--s.running == 0) s.idle.notify_all();
  };
  try {
    std::thread([state, finished, body = std::move(body)]() mutable {
      body();
      body = nullptr;
      finished(*state);
    }).detach();
  } catch (const std::system_error& e) {
    finished(*state);
    return fail(os_error_text(e.code().value()));
  }
  return {};
}

bool DetachedThreads::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(state_->mutex);
  return state_->idle.wait_for(hold, limit, [&] { return state_->running == 0; });
}

size_t DetachedThreads::running() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->running;
}

}  // namespace harbrine
