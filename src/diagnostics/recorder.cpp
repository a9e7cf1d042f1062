/*
 * Carries events from threads to the one writer over a bounded channel, and requests with their
 * replies. A caller's event is checked, stamped and measured, then takes its share of the queue
 * counters before it is sent. Page input first passes its own shape and rate checks, then joins
 * the same path. Both the handles and the writer thread hold the shared state, so counters and
 * flags outlive whichever goes first. When the writer's body ends, leftover messages are settled
 * before the end is announced.
 */
#include "diagnostics/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "diagnostics/channel.h"
#include "diagnostics/registry.h"
#include "diagnostics/writer.h"

namespace harbrine {
namespace {

constexpr size_t kChannelCapacity = 128;
constexpr uint64_t kMaxRecordPayload = 2024;
constexpr uint64_t kSlotHeader = 24;
// At the largest record, 2,024 + 24 = 2,048 bytes, this is reached by 64 events, so large events
// meet the byte limit before the count limit of 96.
constexpr uint64_t kQueuedBytesLimit = 131072;
constexpr uint64_t kQueueLimit = 96;
// Errors may still queue when ordinary events have filled their 96 places: 32 places are left to
// them alone.
constexpr uint64_t kErrorQueueLimit = 128;
constexpr size_t kMaxLabels = 64;

const Clock& clock_or_real(const Clock* clock) {
  // The process clock is never destroyed, so a writer left running past the
  // exit may still read it.
  return clock != nullptr ? *clock : system_clock();
}

// The writer is gone: events still queued behind its last message (sent
// while it answered Shutdown) are lost, and counted as such.
void close_writer_channel(DiagnosticsShared& shared, WriterChannel& channel) {
  // Each queued event still holds the count and bytes it took in record_event_unguarded; both are
  // given back here. Requests took neither, so they are passed over.
  for (const WriterMessage& m : channel.close_receiver()) {
    if (const auto* em = std::get_if<EventMessage>(&m)) {
      shared.queued_bytes.fetch_sub(em->size);
      shared.queued_count.fetch_sub(1);
      saturating_add(shared.dropped);
    }
  }
}

void mark_writer_ended(DiagnosticsShared& shared) {
  {
    // Set under the mutex so a waiter cannot test the flag, miss the notification and then sleep
    // on.
    std::lock_guard<std::mutex> lock(shared.end_mutex);
    shared.writer_ended = true;
  }
  shared.end_cv.notify_all();
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::time_point now) {
  // A negative difference cast to unsigned would become an enormous age, so an earlier `now` reads
  // as 0. Fractions are cut: 1,999 microseconds give 1 ms.
  if (now < start) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<uint64_t>(ms);
}

// Starts the detached writer thread. The thread owns, through shared
// pointers, everything it touches, so a writer that outlives a missed
// shutdown deadline never races the program's exit.
template <class Body>
Diagnostics spawn_writer(std::shared_ptr<DiagnosticsShared> shared, Body body) {
  auto channel = std::make_shared<WriterChannel>(kChannelCapacity);
  // The handle registers its sender before the thread starts; a writer that began with no senders
  // could take that for the last handle having gone.
  Diagnostics handle(shared, channel);
  try {
    std::thread thread([shared, channel, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), "diagnostics");
      try {
        body(shared, *channel);
      } catch (...) {
        // Nothing escapes the writer: a failure here halts the journal.
        shared->halted.store(true);
      }
      // Closing comes before the announcement, so whoever wakes from wait_for_writer_end finds the
      // leftovers already counted as dropped.
      close_writer_channel(*shared, *channel);
      mark_writer_ended(*shared);
    });
    thread.detach();
  } catch (const std::system_error&) {
    // A writer that cannot be created leaves the journal halted; start-up
    // goes on.
    shared->halted.store(true);
    close_writer_channel(*shared, *channel);
    mark_writer_ended(*shared);
  }
  return handle;
}

}  // namespace

// The limit is tested as max - by because cur + by could wrap: at 2^64 - 3 with `by` 5 the result
// is 2^64 - 1. A failed exchange reloads `cur`, so the sum is worked out again from the newer
// value. Relaxed order is enough for a plain count that publishes no other data.
uint64_t saturating_add(std::atomic<uint64_t>& counter, uint64_t by) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = cur > std::numeric_limits<uint64_t>::max() - by
                        ? std::numeric_limits<uint64_t>::max()
                        : cur + by;
    if (next == cur) return cur;
    if (counter.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next;
  }
}

// frontend_refill copies session_start, which works because session_start is declared, and so
// initialised, first.
DiagnosticsShared::DiagnosticsShared(std::string session_id, const Clock& journal_clock)
    : session(std::move(session_id)),
      clock(journal_clock),
      session_start(journal_clock.monotonic()),
      frontend_refill(session_start) {}

Diagnostics::Diagnostics(std::shared_ptr<DiagnosticsShared> shared,
                         std::shared_ptr<WriterChannel> channel)
    : shared_(std::move(shared)), channel_(std::move(channel)) {
  channel_->add_sender();
}

// Declaring the copy operations suppresses the implicit moves, so a std::move of a handle also
// copies. Every handle therefore keeps a channel, and the destructor can drop its sender without a
// null test.
Diagnostics::Diagnostics(const Diagnostics& other)
    : shared_(other.shared_), channel_(other.channel_) {
  channel_->add_sender();
}

Diagnostics& Diagnostics::operator=(const Diagnostics& other) {
  if (this != &other) {
    other.channel_->add_sender();
    // Must run before channel_ is overwritten, while this handle can still reach the old channel.
    channel_->drop_sender();
    shared_ = other.shared_;
    channel_ = other.channel_;
  }
  return *this;
}

Diagnostics::~Diagnostics() { channel_->drop_sender(); }

std::shared_ptr<DiagnosticsShared> make_diagnostics_shared(const Clock* clock) {
  const Clock& c = clock_or_real(clock);
  return std::make_shared<DiagnosticsShared>(new_operation_id(c), c);
}

// The opener runs on the writer thread, so a slow open does not hold up the caller. If it throws,
// spawn_writer's catch halts the journal.
Diagnostics start_diagnostics_with(JournalOpener opener, const Clock* clock) {
  return spawn_writer(make_diagnostics_shared(clock),
                      [opener = std::move(opener)](const std::shared_ptr<DiagnosticsShared>& shared,
                                                   WriterChannel& channel) {
                        JournalWriter writer = opener(shared);
                        diagnostics_writer_loop(writer, channel);
                        // The writer state (and the owner lock it may still
                        // hold) goes here, before the end is announced.
                      });
}

Diagnostics start_diagnostics_loop(WriterLoop loop, const Clock* clock) {
  return spawn_writer(make_diagnostics_shared(clock), std::move(loop));
}

Diagnostics diagnostics_without_storage(const Clock* clock) {
  auto shared = make_diagnostics_shared(clock);
  shared->enabled.store(true);
  // With halted set, record_event counts the event as dropped before it does any validation or
  // measuring.
  shared->halted.store(true);
  auto channel = std::make_shared<WriterChannel>(1);
  (void)channel->close_receiver();
  // No thread will announce an end here, so it is set at once and waiters return without using up
  // their timeout.
  mark_writer_ended(*shared);
  return Diagnostics(shared, channel);
}

bool wait_for_writer_end(const Diagnostics& diagnostics, std::chrono::milliseconds timeout) {
  return wait_for_writer_end(diagnostics.shared(), timeout);
}

bool wait_for_writer_end(DiagnosticsShared& shared, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared.end_mutex);
  // The predicate covers both an end announced before the wait began and spurious wake-ups.
  return shared.end_cv.wait_for(lock, timeout, [&] { return shared.writer_ended; });
}

namespace {

void record_event_unguarded(const Diagnostics& diagnostics, Event& event) {
  DiagnosticsShared& shared = diagnostics.shared();
  // Read before the enabled test. If the writer raises the epoch in between, the event carries the
  // older number; read afterwards, an event admitted under the old state could carry the new one.
  const uint64_t epoch = shared.epoch.load();
  if (!shared.enabled.load()) return;
  if (shared.halted.load()) {
    saturating_add(shared.dropped);
    return;
  }
  if (!event.is_valid()) {
    saturating_add(shared.invalid);
    return;
  }
  const uint64_t now_ms = wall_ms_u64(shared.clock);
  event.session = shared.session;
  // The writer gives out the real number later. The largest value takes 20 decimal digits, so the
  // real one cannot make the text longer than measured here.
  event.seq = std::numeric_limits<uint64_t>::max();
  event.last_seq = event.seq;
  event.at = now_ms;
  event.last_at = now_ms;
  // Taken from the monotonic clock, so a change of the wall clock moves `at` but not the session
  // age.
  event.elapsed_ms = elapsed_ms_since(shared.session_start, shared.clock.monotonic());

  uint64_t n = 0;
  try {
    // Only the length travels. A typical event takes 300 to 450 bytes, so
    // one allocation of 512 spares the regrowth.
    std::string text;
    text.reserve(512);
    append_event_json(text, event);
    n = text.size();
  } catch (...) {
    saturating_add(shared.invalid);
    return;
  }
  if (n > kMaxRecordPayload) {
    saturating_add(shared.invalid);
    return;
  }
  const uint64_t size = n + kSlotHeader;
  const uint64_t limit = event.severity == Severity::Error ? kErrorQueueLimit : kQueueLimit;
  // Reserves first and tests afterwards. fetch_add gives each thread a different earlier count, so
  // two threads cannot both take the last place. An ordinary event that sees 95 goes in; one that
  // sees 96 is refused, while an error still passes up to 127.
  uint64_t count_before = shared.queued_count.fetch_add(1);
  uint64_t bytes_before = shared.queued_bytes.fetch_add(size);
  auto refuse = [&] {
    shared.queued_count.fetch_sub(1);
    shared.queued_bytes.fetch_sub(size);
    saturating_add(shared.dropped);
  };
  if (count_before >= limit || bytes_before + size > kQueuedBytesLimit) {
    refuse();
    return;
  }
  try {
    // Requests share this channel without being counted, so it can be full while the counters
    // still allow the event. Once sent, the message carries `size`, so the same amount can be
    // given back later.
    auto sent = diagnostics.channel().try_send(EventMessage{std::move(event), size, epoch});
    if (sent != WriterChannel::Send::Sent) refuse();
  } catch (...) {
    refuse();
  }
}

}  // namespace

void record_event(const Diagnostics& diagnostics, Event event) noexcept {
  try {
    // Exceptions that get this far come from before the reservation; measuring and sending catch
    // their own. So no counter needs undoing and an event is counted once.
    record_event_unguarded(diagnostics, event);
  } catch (...) {
    // Out of memory while stamping: the event is lost, and counted.
    saturating_add(diagnostics.shared().dropped);
  }
}

void set_scope_labels(const Diagnostics& diagnostics, const std::vector<ScopeLabel>& labels) {
  DiagnosticsShared& shared = diagnostics.shared();
  std::unique_lock<std::mutex> lock(shared.labels_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  try {
    shared.labels.clear();
    for (const auto& label : labels) {
      // Tested before the full-list check, so an oversized entry counts as dropped even after 64
      // labels are stored.
      if (label.id.size() > 128 || label.label.size() > 128) {
        saturating_add(shared.dropped);
        continue;
      }
      // A full list is not a lost event: it is not counted as dropped.
      if (shared.labels.size() >= kMaxLabels) continue;
      shared.labels.push_back(label);
    }
  } catch (...) {
    // An empty list makes lookups answer none, where a half-copied one would pass for complete.
    shared.labels.clear();
  }
}

// Returns a copy, since the list may be replaced once the lock is released. With duplicate ids the
// first entry wins.
std::optional<std::string> scope_label_project(const Diagnostics& diagnostics,
                                               std::string_view action_id) {
  DiagnosticsShared& shared = diagnostics.shared();
  std::unique_lock<std::mutex> lock(shared.labels_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  for (const auto& label : shared.labels) {
    if (label.kind == ScopeKind::Action && label.id == action_id) return label.label;
  }
  return std::nullopt;
}

DiagnosticsReply request_diagnostics(const Diagnostics& diagnostics, DiagnosticsCommand command,
                                     std::chrono::milliseconds timeout) {
  try {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A deadline past the clock's range waits without one; a negative
    // timeout is an immediate one.
    const auto wait = std::max(timeout, std::chrono::milliseconds(0));
    // Adding a huge timeout to `now` would overflow the time point, so the room left is compared
    // first. The one deadline then serves both the send and the wait for the reply.
    if (wait < std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::time_point::max() - now)) {
      deadline = now + wait;
    }
    auto slot = std::make_shared<ReplySlot>();
    auto sent = diagnostics.channel().send_until(
        RequestMessage{std::move(command), ReplySender(slot)}, deadline);
    if (sent != WriterChannel::Send::Sent) return DiagnosticsError::Degraded;
    auto reply = slot->wait(deadline);
    if (!reply) return DiagnosticsError::Degraded;
    return std::move(*reply);
  } catch (...) {
    return DiagnosticsError::Degraded;
  }
}

namespace {

// Input refused for its size or shape counts as invalid, and one refused by the rate limit as
// dropped; a disabled or halted journal counts nothing here. The kind and facts pointers point
// into `parsed`, which must stay alive until the facts are copied.
Result<void, DiagnosticsError> frontend_event_unguarded(const Diagnostics& diagnostics,
                                                        std::string_view input) {
  DiagnosticsShared& shared = diagnostics.shared();
  if (!shared.enabled.load()) return make_err(DiagnosticsError::Disabled);
  if (shared.halted.load()) return make_err(DiagnosticsError::Degraded);
  auto refuse = [&](DiagnosticsError code) {
    saturating_add(shared.invalid);
    return make_err(code);
  };
  if (input.size() > 2048) return refuse(DiagnosticsError::TooLarge);
  {
    // The size of {"input":"..."} with the input escaped.
    std::string wrapped = "{\"input\":";
    // The wrapping adds 12 bytes, so plain text fits up to 2,036 bytes. Escapes count too: 1,100
    // quote characters become 2,200 bytes and are refused.
    json::append_string(wrapped, input);
    wrapped += '}';
    if (wrapped.size() > 2048) return refuse(DiagnosticsError::TooLarge);
  }
  auto parsed = json::parse(input, 128);
  if (!parsed) return refuse(DiagnosticsError::InvalidSelection);
  const json::Value* kind_value = nullptr;
  const json::Value* facts_value = nullptr;
  const json::Value& doc = parsed.value();
  if (doc.is_object()) {
    for (const auto& m : doc.as_object()) {
      const json::Value** target = m.key == "event"   ? &kind_value
                                   : m.key == "facts" ? &facts_value
                                                      : nullptr;
      // Refuses unknown keys and a key given twice.
      if (target == nullptr || *target != nullptr)
        return refuse(DiagnosticsError::InvalidSelection);
      *target = &m.value;
    }
  } else if (doc.is_array() && !doc.as_array().empty() && doc.as_array().size() <= 2) {
    // The array form is [kind] or [kind, facts]. Any other length leaves kind_value null and is
    // refused below.
    kind_value = &doc.as_array()[0];
    if (doc.as_array().size() == 2) facts_value = &doc.as_array()[1];
  }
  if (kind_value == nullptr || !kind_value->is_string()) {
    return refuse(DiagnosticsError::InvalidSelection);
  }
  auto kind = event_kind_from_name(kind_value->as_string());
  if (!kind) return refuse(DiagnosticsError::InvalidSelection);
  if (facts_value != nullptr && !facts_value->is_object()) {
    return refuse(DiagnosticsError::InvalidSelection);
  }
  if (!frontend_kind(kind.value())) return refuse(DiagnosticsError::InvalidSelection);
  Event event(kind.value(), {Scope::app()});
  // Severity and outcome follow from the kind and are not read from the page.
  if (kind.value() == EventKind::FrontendError) {
    event.severity = Severity::Error;
    event.outcome = Outcome::Failed;
  } else {
    event.severity = Severity::Info;
    event.outcome = Outcome::Observed;
  }
  if (facts_value != nullptr) {
    // If a key comes twice, the last value stays.
    for (const auto& m : facts_value->as_object()) event.facts.insert_or_assign(m.key, m.value);
  }
  if (!event.is_valid()) return refuse(DiagnosticsError::InvalidSelection);
  bool admitted = false;
  {
    // Validation is already done, so refused input costs no token. The lock keeps concurrent page
    // calls from spending the same one.
    std::lock_guard<std::mutex> lock(shared.frontend_mutex);
    admitted = take_token(shared.frontend_tokens, shared.frontend_refill, shared.clock.monotonic(),
                          20.0, 10.0);
  }
  if (!admitted) {
    saturating_add(shared.dropped);
    return make_err(DiagnosticsError::Degraded);
  }
  // record_event reports nothing back, so success here means the event was passed on; a full queue
  // may still drop it.
  record_event(diagnostics, std::move(event));
  return {};
}

}  // namespace

Result<void, DiagnosticsError> frontend_event(const Diagnostics& diagnostics,
                                              std::string_view input) {
  try {
    return frontend_event_unguarded(diagnostics, input);
  } catch (...) {
    return make_err(DiagnosticsError::Degraded);
  }
}

}  // namespace harbrine
