/*
 * Follows one operation from request to outcome, using a single event as the template for its
 * records. begin() gives it an id and records the request; record() copies it and adds outcome,
 * severity and duration; finish() does the same once and closes the guard. The destructor and move
 * assignment close a guard left open as failed.
 */
#include "diagnostics/operation.h"

namespace harbrine {
namespace {

// The fallback lets an operation without a handle still get an id and a start time.
const Clock& clock_of(const std::optional<Diagnostics>& d) {
  return d ? d->clock() : system_clock();
}

}  // namespace

Operation::Operation(std::optional<Diagnostics> diagnostics, Event event)
    : event_(std::move(event)), diagnostics_(std::move(diagnostics)) {}

Operation Operation::begin(std::optional<Diagnostics> diagnostics, Event event_template) {
  event_template.operation = new_operation_id(clock_of(diagnostics));
  event_template.outcome = Outcome::Requested;
  if (diagnostics) record_event(*diagnostics, event_template);
  Operation op(std::move(diagnostics), std::move(event_template));
  op.start_ = clock_of(op.diagnostics_).monotonic();
  return op;
}

Operation::Operation(Operation&& other) noexcept
    : event_(std::move(other.event_)),
      diagnostics_(std::move(other.diagnostics_)),
      start_(other.start_),
      finished_(other.finished_) {
  // Without this, the moved-from guard's destructor would record a false failure.
  other.finished_ = true;
}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    // The operation held until now would vanish when overwritten, so it is first closed under its
    // own id.
    if (!finished_) {
      event_.facts.insert_or_assign("category", json::Value("unknown"));
      finish(Outcome::Failed);
    }
    event_ = std::move(other.event_);
    diagnostics_ = std::move(other.diagnostics_);
    start_ = other.start_;
    finished_ = other.finished_;
    other.finished_ = true;
  }
  return *this;
}

Operation::~Operation() {
  if (finished_) return;
  // An early return or an unwinding still leaves its trace.
  event_.facts.insert_or_assign("category", json::Value("unknown"));
  finish(Outcome::Failed);
}

void Operation::set_run(std::string run_id) { event_.run = std::move(run_id); }

// Replaces an earlier value of the same key and shows only in records made afterwards.
void Operation::fact(std::string key, FactValue value) {
  event_.facts.insert_or_assign(std::move(key), std::move(value));
}

void Operation::record(Outcome outcome) {
  if (!diagnostics_) return;
  Event copy = event_;
  copy.outcome = outcome;
  copy.severity = outcome == Outcome::Failed ? Severity::Error : Severity::Info;
  auto now = diagnostics_->clock().monotonic();
  // A reading before the start gives 0, as a negative difference would become huge when cast to
  // unsigned.
  copy.duration_ms =
      now < start_
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
  record_event(*diagnostics_, std::move(copy));
}

void Operation::finish(Outcome outcome) {
  if (finished_) return;
  record(outcome);
  finished_ = true;
}

}  // namespace harbrine
