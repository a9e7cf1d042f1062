/*
 * Moves messages from several senders to one receiver through a bounded queue, and carries one
 * reply back for a request. State changes under a mutex, and waiters are notified after it is
 * released. A request destroyed unanswered closes its slot through ReplySender, so a wait without
 * a deadline still ends.
 */
#include "diagnostics/channel.h"

namespace harbrine {

void ReplySlot::put(DiagnosticsReply reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reply_ || closed_) return;
    reply_ = std::move(reply);
  }
  cv_.notify_all();
}

void ReplySlot::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reply already stored stays, and wait() can still take it.
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<DiagnosticsReply> ReplySlot::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return reply_.has_value() || closed_; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // Tests the reply, not why the wait ended, so one that is present counts even if the slot is
  // closed.
  if (!reply_) return std::nullopt;
  auto out = std::move(reply_);
  // A moved-from optional still holds a value; without the reset a second wait() would return the
  // emptied reply.
  reply_.reset();
  closed_ = true;
  return out;
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The slot held until now loses its sender here, so its waiter has to be released.
    if (slot_) slot_->close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) slot_->close();
}

void ReplySender::send(DiagnosticsReply reply) {
  if (!slot_) return;
  slot_->put(std::move(reply));
  // With the slot let go, the destructor does not close it.
  slot_.reset();
}

WriterChannel::Send WriterChannel::try_send(WriterMessage&& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiver_closed_) return Send::Closed;
    // `message` is moved from just when it is queued; on Full or Closed the caller still has it
    // intact.
    if (queue_.size() >= capacity_) return Send::Full;
    queue_.push_back(std::move(message));
  }
  not_empty_.notify_one();
  return Send::Sent;
}

WriterChannel::Send WriterChannel::send_until(
    WriterMessage&& message, std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto room = [&] { return receiver_closed_ || queue_.size() < capacity_; };
    if (deadline) {
      if (!not_full_.wait_until(lock, *deadline, room)) return Send::Full;
    } else {
      not_full_.wait(lock, room);
    }
    if (receiver_closed_) return Send::Closed;
    queue_.push_back(std::move(message));
  }
  not_empty_.notify_one();
  return Send::Sent;
}

WriterChannel::Recv WriterChannel::recv_until(std::optional<WriterMessage>& out,
                                              std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return !queue_.empty() || senders_ == 0; };
  if (!not_empty_.wait_until(lock, deadline, ready)) return Recv::Timeout;
  // Messages left by departed senders are delivered before Disconnected is reported.
  if (queue_.empty()) return Recv::Disconnected;
  out.emplace(std::move(queue_.front()));
  queue_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return Recv::Message;
}

void WriterChannel::add_sender() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++senders_;
}

void WriterChannel::drop_sender() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs an earlier add_sender() for each call, as the unsigned count would wrap below zero.
    last = --senders_ == 0;
  }
  if (last) not_empty_.notify_all();
}

std::deque<WriterMessage> WriterChannel::close_receiver() {
  std::deque<WriterMessage> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_closed_ = true;
    left.swap(queue_);
  }
  // Wakes all blocked senders, since each has to return Closed.
  not_full_.notify_all();
  // The caller destroys the requests, closing their reply slots, outside
  // the lock.
  return left;
}

bool WriterChannel::receiver_closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiver_closed_;
}

}  // namespace harbrine
