// A boolean watch channel: one value that starts false and turns true once
// something has happened (a run ended, a start batch was cancelled). Senders
// and receivers are counted; when the last sender goes the watch is closed.
// Waiters are woken by posting to their executor, never inline, so a sender
// may signal while holding a lock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace harbrine {

// Whether a run's leader has been reaped. The reap happens under the mutex,
// so a signal sent under it while `reaped` is false reaches the run's own
// group, never one that reused its id.
struct LeaderMark {
  std::mutex mutex;
  bool reaped = false;
};

// Sends `sig` to the group `pgid` unless its leader was reaped; without a
// mark, as a plain kill. False when nothing was sent.
bool signal_unreaped_group(const std::shared_ptr<LeaderMark>& leader, int32_t pgid, int sig);

namespace detail {
struct WatchState;
}

enum class WatchEnd {
  True,     // the value read true
  Closed,   // every sender went away without it reading true
  Timeout,  // the deadline passed first
};

class WatchReceiver;

class WatchSender {
 public:
  WatchSender();  // a new watch holding `false`
  ~WatchSender();
  WatchSender(WatchSender&& other) noexcept;
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  WatchReceiver subscribe() const;
  // Sets the value; wakes the waiters when it turns true. Without any
  // receiver left nothing changes (the rule of signal_stop_watch).
  void send(bool value);
  void signal() { send(true); }
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
 public:
  WatchReceiver() = default;  // detached: reads false, already closed
  ~WatchReceiver();
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver& operator=(const WatchReceiver& other);
  WatchReceiver(WatchReceiver&& other) noexcept;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept;

  bool value() const;
  bool closed() const;

  // Calls `done` (posted on `executor`) once, with the first of: the value
  // reads true, the watch closes, `timeout` passes (nullopt: never). The
  // waiter counts as a receiver until then, so this receiver may go at once.
  void async_wait(asio::any_io_executor executor,
                  std::optional<std::chrono::steady_clock::duration> timeout,
                  std::function<void(WatchEnd)> done) const;

  // Blocks the calling thread (never a worker) until the same; for the
  // synchronous paths and tests.
  WatchEnd wait(std::optional<std::chrono::steady_clock::duration> timeout) const;

 private:
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> state);
  std::shared_ptr<detail::WatchState> state_;
};

// A watch that is closed and true at once: the receiver of a record that has
// no live run.
WatchReceiver settled_watch();

}  // namespace harbrine
