// The runtime's detached threads (runner waits, grace kills): counted, so a
// test can wait, bounded, for every one of them to finish before it tears
// the manager down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/result.h"

namespace harbrine {

class DetachedThreads {
 public:
  // Runs `body` on a new detached thread; `body` and what it holds are
  // destroyed on that thread before it counts as finished. The system error
  // text when no thread could be made (`body` was not run).
  Status start(std::function<void()> body);
  // True once none is running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;
  size_t running() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace harbrine
