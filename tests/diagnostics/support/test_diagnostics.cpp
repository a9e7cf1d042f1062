/*
 * Runs a real diagnostics handle over a writer loop that keeps events in memory instead of storing
 * them. Events and requests arrive on one channel; the loop thread drops stale events, numbers the
 * others and pushes them into RecordedEvents, where a test waits for them and copies them out
 * under a mutex. The loop ends after a Shutdown request or once the channel is disconnected.
 */
#include "diagnostics/support/test_diagnostics.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "diagnostics/channel.h"
#include "diagnostics/requests.h"
#include "diagnostics/writer.h"

namespace harbrine {
namespace {

// Takes each event off the channel, numbers and collects it, and answers the
// few requests the tests ask.
void collecting_loop(const std::shared_ptr<DiagnosticsShared>& shared, WriterChannel& channel,
                     const std::shared_ptr<RecordedEvents>& recorded) {
  // Only the loop touches this list, so it needs no lock. Clearing RecordedEvents directly leaves
  // it filled; a Clear request empties both.
  std::vector<Event> seen;  // for the scope rows
  for (;;) {
    std::optional<WriterMessage> message;
    auto got = channel.recv_until(
        message, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
    if (got == WriterChannel::Recv::Disconnected) return;
    if (got == WriterChannel::Recv::Timeout) continue;
    if (auto* em = std::get_if<EventMessage>(&*message)) {
      // The queue counters go down before the check below, so an ignored event gives its room back
      // too.
      shared->queued_bytes.fetch_sub(em->size);
      shared->queued_count.fetch_sub(1);
      // An event queued under an older epoch is skipped before it takes a number, so the numbering
      // has no gap.
      if (!shared->enabled.load() || em->epoch != shared->epoch.load()) continue;
      uint64_t seq = shared->sequence.fetch_add(1) + 1;
      em->event.seq = seq;
      em->event.last_seq = seq;
      seen.push_back(em->event);
      recorded->push(std::move(em->event));
      continue;
    }
    auto& request = std::get<RequestMessage>(*message);
    bool end = false;
    DiagnosticsReply reply = std::visit(
        [&](auto& command) -> DiagnosticsReply {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, StatusCommand>) {
            DiagnosticsStatus s;
            s.enabled = shared->enabled.load();
            s.healthy = !shared->halted.load();
            s.health = s.healthy ? "healthy" : "disk";
            s.dropped = shared->dropped.load();
            s.invalid = shared->invalid.load();
            s.incident = "none";
            s.interval = s.enabled ? "active" : "paused";
            s.replacement_policy = std::string(kReplacementPolicy);
            return s;
          } else if constexpr (std::is_same_v<T, SetEnabledCommand>) {
            shared->epoch.fetch_add(1);
            shared->enabled.store(command.enabled);
            return ReplyDone{};
          } else if constexpr (std::is_same_v<T, ClearCommand>) {
            // Raising the epoch also discards events still queued from before the clear, which
            // would otherwise show up after it.
            shared->epoch.fetch_add(1);
            seen.clear();
            recorded->clear();
            return ReplyDone{};
          } else if constexpr (std::is_same_v<T, ScopesCommand>) {
            return scope_rows({&seen});
          } else if constexpr (std::is_same_v<T, ShutdownCommand>) {
            end = true;
            return ReplyDone{};
          } else {
            return DiagnosticsError::UnavailableRange;
          }
        },
        request.command);
    // The reply goes out before the loop ends, so the caller of Shutdown gets its answer.
    request.reply.send(std::move(reply));
    if (end) return;
  }
}

}  // namespace

std::vector<Event> RecordedEvents::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Counts the events held now, not those new since the call, so a count already reached returns
// true at once.
bool RecordedEvents::wait_for(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void RecordedEvents::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void RecordedEvents::push(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Waiters may want different counts, so all are woken, after the lock is released so that they
  // can take it.
  cv_.notify_all();
}

TestDiagnostics start_test_diagnostics(const Clock* clock) {
  auto recorded = std::make_shared<RecordedEvents>();
  // The loop holds its own share of the collection, which therefore outlives the returned struct
  // if the thread is still running.
  Diagnostics handle = start_diagnostics_loop(
      [recorded](const std::shared_ptr<DiagnosticsShared>& shared, WriterChannel& channel) {
        collecting_loop(shared, channel, recorded);
      },
      clock);
  return TestDiagnostics{handle, recorded};
}

}  // namespace harbrine
