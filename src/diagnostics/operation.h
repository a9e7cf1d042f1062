// The guard of one diagnostics operation (a service start, a configuration
// save, an update check): it records the request when it begins and the
// outcome when it ends, so an operation that returns early or unwinds still
// shows in the journal.
//
// Contracts:
// - begin() records a copy of the template with a fresh operation id and the
//   outcome "requested".
// - record(outcome) records an intermediate outcome (such as accepted) and
//   keeps the guard open. Where a runtime step says "finish with the outcome
//   accepted" it means record().
// - finish(outcome) records the final outcome once; later finishes and the
//   drop record nothing.
// - Both record with severity "error" for failed and "info" otherwise, and
//   with durationMs since begin (monotonic, whole milliseconds).
// - Dropping an unfinished guard sets fact "category" to "unknown" and
//   finishes it as failed.
// - Without a handle nothing is recorded; the id and the state still work.
// - A guard moves with its work between threads; a moved-from guard is
//   finished and records nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "diagnostics/event.h"
#include "diagnostics/recorder.h"

namespace harbrine {

class Operation {
 public:
  static Operation begin(std::optional<Diagnostics> diagnostics, Event event_template);

  Operation(Operation&& other) noexcept;
  Operation& operator=(Operation&& other) noexcept;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  // A copy of the operation id.
  std::string id() const { return event_.operation.value_or(std::string()); }
  void set_run(std::string run_id);
  void fact(std::string key, FactValue value);

  void record(Outcome outcome);
  void finish(Outcome outcome);

  bool finished() const { return finished_; }
  // The guard's event as later records will carry it (tests, callers that
  // need the scopes back).
  const Event& event() const { return event_; }

 private:
  Operation(std::optional<Diagnostics> diagnostics, Event event);

  Event event_;
  std::optional<Diagnostics> diagnostics_;
  std::chrono::steady_clock::time_point start_{};
  bool finished_ = false;
};

}  // namespace harbrine
