/*
 * Carries one boolean from counted senders to counted receivers through a shared, mutex-guarded
 * state. A turn to true, or the loss of the last sender while the value is false, hands each
 * listed waiter to its own strand, where a flag lets the first ending win over a late timeout. The
 * callback is then posted to the caller's executor. Blocking waits sleep on a condition variable
 * that the same wake-up notifies.
 */
#include "runtime/watch.h"

#include <signal.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>

#include "core/fatal.h"
#include "runtime/group_signal.h"

namespace harbrine {

// The mutex is held across both the check and the send, so the caller must not already hold it. A
// failed send also gives false.
bool signal_unreaped_group(const std::shared_ptr<LeaderMark>& leader, int32_t pgid, int sig) {
  if (!leader) return signal_group(pgid, sig).ok();
  std::lock_guard<std::mutex> hold(leader->mutex);
  return !leader->reaped && signal_group(pgid, sig).ok();
}
namespace detail {

struct Waiter {
  // Every touch of the timer and the completion flag happens on the strand.
  explicit Waiter(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), timer(strand), executor(std::move(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::any_io_executor executor;
  bool done = false;
  std::function<void(WatchEnd)> handler;

  static void finish(const std::shared_ptr<Waiter>& self, WatchEnd end) {
    asio::post(self->strand, [self, end] {
      // A signal and an expired timer may both post here; the second finds done set and leaves, so
      // the handler is called once.
      if (self->done) return;
      self->done = true;
      self->timer.cancel();
      // The handler holds a receiver, which keeps the state and its waiter list alive; moving it
      // out lets that hold end after the call.
      auto handler = std::move(self->handler);
      asio::post(self->executor, [handler = std::move(handler), end] { handler(end); });
    });
  }
};

struct WatchState {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  size_t senders = 0;
  size_t receivers = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // Called with the mutex held.
  void wake_all(WatchEnd end) {
    for (auto& w : waiters) Waiter::finish(w, end);
    waiters.clear();
    changed.notify_all();
  }
};

}  // namespace detail

using detail::WatchState;

WatchSender::WatchSender() : state_(std::make_shared<WatchState>()) { state_->senders = 1; }

WatchSender::~WatchSender() {
  if (!state_) return;
  with_lock(state_->mutex, [&] {
    // With the value true the waiters were already woken by send, so only a false value ends them
    // as Closed.
    if (--state_->senders == 0 && !state_->value) state_->wake_all(WatchEnd::Closed);
  });
}

WatchSender::WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    // The old state moves into a local that gives up its sender count on leaving the block, which
    // may close that watch.
    WatchSender old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchReceiver WatchSender::subscribe() const { return WatchReceiver(state_); }

void WatchSender::send(bool value) {
  if (!state_) return;
  with_lock(state_->mutex, [&] {
    if (state_->receivers == 0) return;
    const bool was = state_->value;
    state_->value = value;
    // Only the step from false to true wakes: a second send(true) finds was true and does nothing
    // more.
    if (value && !was) state_->wake_all(WatchEnd::True);
  });
}

WatchReceiver::WatchReceiver(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
  if (state_) with_lock(state_->mutex, [&] { ++state_->receivers; });
}

WatchReceiver::~WatchReceiver() {
  if (state_) with_lock(state_->mutex, [&] { --state_->receivers; });
}

WatchReceiver::WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}

WatchReceiver& WatchReceiver::operator=(const WatchReceiver& other) {
  if (this != &other) *this = WatchReceiver(other);
  return *this;
}

// The count moves with the pointer: the source is left null and its destructor subtracts nothing.
WatchReceiver::WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)) {}

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    WatchReceiver old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

bool WatchReceiver::value() const {
  if (!state_) return false;
  return with_lock(state_->mutex, [&] { return state_->value; });
}

bool WatchReceiver::closed() const {
  if (!state_) return true;
  return with_lock(state_->mutex, [&] { return state_->senders == 0; });
}

void WatchReceiver::async_wait(asio::any_io_executor executor,
                               std::optional<std::chrono::steady_clock::duration> timeout,
                               std::function<void(WatchEnd)> done) const {
  auto waiter = std::make_shared<detail::Waiter>(executor);
  // A waiting task is a receiver until it has been called: the caller may
  // drop its own receiver at once (a temporary), and a signal must still
  // reach the waiter instead of being lost and read later as a closed watch.
  waiter->handler = [keep = *this, done = std::move(done)](WatchEnd end) { done(end); };
  std::optional<WatchEnd> now;
  if (!state_) {
    now = WatchEnd::Closed;
  } else {
    // Check and registration share one lock, so a signal cannot fall between them and be missed.
    with_lock(state_->mutex, [&] {
      if (state_->value) {
        now = WatchEnd::True;
      } else if (state_->senders == 0) {
        now = WatchEnd::Closed;
      } else {
        state_->waiters.push_back(waiter);
      }
    });
  }
  if (now) {
    detail::Waiter::finish(waiter, *now);
    return;
  }
  if (timeout) {
    asio::post(waiter->strand, [waiter, timeout] {
      // The watch may have ended before this ran; arming the timer then would keep the waiter
      // until the timeout for nothing.
      if (waiter->done) return;
      waiter->timer.expires_after(*timeout);
      waiter->timer.async_wait([waiter](const std::error_code& ec) {
        if (ec) return;  // cancelled: the watch finished it
        detail::Waiter::finish(waiter, WatchEnd::Timeout);
      });
    });
  }
}

WatchEnd WatchReceiver::wait(std::optional<std::chrono::steady_clock::duration> timeout) const {
  if (!state_) return WatchEnd::Closed;
  std::unique_lock<std::mutex> lock(state_->mutex);
  const auto ready = [&] { return state_->value || state_->senders == 0; };
  if (timeout) {
    if (!state_->changed.wait_for(lock, *timeout, ready)) return WatchEnd::Timeout;
  } else {
    state_->changed.wait(lock, ready);
  }
  return state_->value ? WatchEnd::True : WatchEnd::Closed;
}

WatchReceiver settled_watch() {
  WatchSender sender;
  WatchReceiver receiver = sender.subscribe();
  // Must follow subscribe, since send ignores a watch without receivers. The sender then dies on
  // return, leaving value true and senders 0.
  sender.signal();
  return receiver;
}

}  // namespace harbrine
