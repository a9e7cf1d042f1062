// The recording side of the diagnostics journal: the managed `Diagnostics`
// handle every subsystem shares, the state it shares with the one writer
// thread, and the calls that record events and ask the writer.
//
// Contracts other subsystems rely on:
// - record_event never blocks and never throws, on any thread, also while
//   the caller holds its own locks. It records nothing while the journal is
//   disabled; a halted journal, a full queue (96 events waiting, 128 for
//   errors, or 128 KiB of records) or a gone writer count it as dropped; an
//   event the registry refuses, or whose JSON exceeds 2,024 bytes, counts as
//   invalid. Nothing is ever reported to the caller.
// - request_diagnostics waits at most its timeout, the send included; no
//   answer in time, a gone writer or a halted one give DiagnosticsError::
//   Degraded (a halted writer still answers Status).
// - Diagnostics is copyable and cheap; each copy is one sender. The writer
//   ends after answering Shutdown or when the last copy is gone.
// - A writer thread that cannot be created leaves the journal halted (every
//   event then counts as dropped) and the caller goes on.
// - The clock given at creation drives every time rule of the journal
//   (stamps, rate buckets, folding, maintenance, ages); channel waits use
//   real time. It must outlive the writer; the default real clock does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "diagnostics/event.h"
#include "diagnostics/requests.h"
#include "diagnostics/scope_labels.h"

namespace harbrine {

class WriterChannel;
struct JournalWriter;

// Raises a counter by `by`, stopping at 2^64 - 1 instead of wrapping, and
// gives the value it now holds.
uint64_t saturating_add(std::atomic<uint64_t>& counter, uint64_t by = 1);

// Shared by every handle and the writer; lives as long as the last of them.
struct DiagnosticsShared {
  DiagnosticsShared(std::string session_id, const Clock& journal_clock);

  const std::string session;
  const Clock& clock;
  const std::chrono::steady_clock::time_point session_start;

  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> invalid{0};
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<uint64_t> queued_count{0};
  std::atomic<uint64_t> sequence{0};  // last sequence number given out; writer only
  std::atomic<uint64_t> epoch{1};     // raised by the writer on enable, pause, clear
  std::atomic<bool> enabled{true};
  std::atomic<bool> halted{false};

  std::mutex labels_mutex;
  std::vector<ScopeLabel> labels;  // at most 64

  std::mutex frontend_mutex;
  double frontend_tokens = 20.0;
  std::chrono::steady_clock::time_point frontend_refill;

  // Set by the writer thread as its very last step.
  std::mutex end_mutex;
  std::condition_variable end_cv;
  bool writer_ended = false;
};

class Diagnostics {
 public:
  Diagnostics(const Diagnostics& other);
  Diagnostics& operator=(const Diagnostics& other);
  ~Diagnostics();

  DiagnosticsShared& shared() const { return *shared_; }
  const std::shared_ptr<DiagnosticsShared>& shared_ptr() const { return shared_; }
  const Clock& clock() const { return shared_->clock; }
  WriterChannel& channel() const { return *channel_; }

  // The handle and its channel; the writer is started separately
  // (start_diagnostics and friends below).
  Diagnostics(std::shared_ptr<DiagnosticsShared> shared, std::shared_ptr<WriterChannel> channel);

 private:
  std::shared_ptr<DiagnosticsShared> shared_;
  std::shared_ptr<WriterChannel> channel_;
};

// A fresh shared record: session id from new_operation_id, every counter 0,
// enabled true, halted false, 20 front-end tokens. `clock` null means the
// real clock.
std::shared_ptr<DiagnosticsShared> make_diagnostics_shared(const Clock* clock = nullptr);

// Builds the writer state on the writer thread (the open of the journal).
using JournalOpener = std::function<JournalWriter(const std::shared_ptr<DiagnosticsShared>&)>;

// Creates the handle (channel of 128 messages) and the writer thread
// "diagnostics", which opens the journal folder and runs the writer loop.
Diagnostics start_diagnostics(std::filesystem::path folder, std::string version,
                              const Clock* clock = nullptr);
// The same with any opener (tests and benchmarks use an in-memory journal).
Diagnostics start_diagnostics_with(JournalOpener opener, const Clock* clock = nullptr);
// The loop a writer thread runs: it takes messages off the channel until it
// returns (the journal's own loop, or a stand-in's that only collects).
using WriterLoop =
    std::function<void(const std::shared_ptr<DiagnosticsShared>&, WriterChannel& channel)>;
// Creates the handle and runs `loop` on the writer thread "diagnostics"; when
// it returns, events still queued count as dropped and the end is announced.
Diagnostics start_diagnostics_loop(WriterLoop loop, const Clock* clock = nullptr);
// No data folder: a channel of one message whose receiving end is already
// gone, enabled and halted set, no thread. Every event counts as dropped and
// every request gives "degraded".
Diagnostics diagnostics_without_storage(const Clock* clock = nullptr);

// Waits until the writer thread has ended (after Shutdown, or the last
// handle going). True when it has; false when `timeout` passed first. A
// handle that never had a thread answers true.
bool wait_for_writer_end(const Diagnostics& diagnostics, std::chrono::milliseconds timeout);
// The same through the shared state, for a caller that let its last handle go.
bool wait_for_writer_end(DiagnosticsShared& shared, std::chrono::milliseconds timeout);

// Stamps, validates, measures and queues one event; see the contract above.
void record_event(const Diagnostics& diagnostics, Event event) noexcept;

// Replaces the action-to-project labels with `labels` (the configuration's
// actions in stored order), keeping the first 64; an id or label over 128
// bytes is left out and counted as dropped. Returns at once, changing
// nothing, when another thread holds the labels.
void set_scope_labels(const Diagnostics& diagnostics, const std::vector<ScopeLabel>& labels);
// The project id of an action from the labels, under a try-lock: none when
// the action is unknown or the labels are busy.
std::optional<std::string> scope_label_project(const Diagnostics& diagnostics,
                                               std::string_view action_id);

// Sends one request and waits for its reply; see the contract above.
DiagnosticsReply request_diagnostics(const Diagnostics& diagnostics, DiagnosticsCommand command,
                                     std::chrono::milliseconds timeout);

// The page's events: the input text of diagnostics_frontend_event, checked
// for size and shape, against the registry and the front-end rate bucket,
// then recorded. Errors: disabled, degraded, too_large, invalid_selection.
Result<void, DiagnosticsError> frontend_event(const Diagnostics& diagnostics,
                                              std::string_view input);

}  // namespace harbrine
