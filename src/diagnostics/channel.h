// The writer channel: a bounded multi-producer queue into the one writer
// thread, and the one-slot reply channel of each request. Events are sent
// without waiting (a full queue is the caller's counted drop); a request may
// wait for room until its deadline. Waits are on real (steady) time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "diagnostics/event.h"
#include "diagnostics/requests.h"

namespace harbrine {

// One request's answer; filled once by the writer, or closed without one
// when the writer drops the request.
class ReplySlot {
 public:
  void put(DiagnosticsReply reply);
  void close();
  // The reply, or none when the deadline passed or the slot was closed
  // unanswered. A deadline of none waits until one of the two happens.
  std::optional<DiagnosticsReply> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<DiagnosticsReply> reply_;
  bool closed_ = false;
};

// The writer's end of a reply slot; closes the slot if dropped unanswered.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // Sends the reply; a reply nobody waits for any more is discarded.
  void send(DiagnosticsReply reply);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct EventMessage {
  Event event;
  uint64_t size = 0;   // compact JSON length + 24: the slot bytes it will take
  uint64_t epoch = 0;  // the journal epoch when record_event began
};
struct RequestMessage {
  DiagnosticsCommand command;
  ReplySender reply;
};
using WriterMessage = std::variant<EventMessage, RequestMessage>;

class WriterChannel {
 public:
  explicit WriterChannel(size_t capacity) : capacity_(capacity) {}

  enum class Send { Sent, Full, Closed };
  // Never waits.
  Send try_send(WriterMessage&& message);
  // Waits for room until the deadline (none: without limit).
  Send send_until(WriterMessage&& message,
                  std::optional<std::chrono::steady_clock::time_point> deadline);

  enum class Recv { Message, Timeout, Disconnected };
  // Disconnected once every sender is gone and the queue is empty.
  Recv recv_until(std::optional<WriterMessage>& out,
                  std::chrono::steady_clock::time_point deadline);

  // Sender counting: each Diagnostics handle is one sender.
  void add_sender();
  void drop_sender();
  // The receiving end is gone: later sends fail as closed. Gives back what
  // was still queued; requests among it close unanswered when it goes.
  std::deque<WriterMessage> close_receiver();
  bool receiver_closed();

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<WriterMessage> queue_;
  size_t senders_ = 0;
  bool receiver_closed_ = false;
};

}  // namespace harbrine
