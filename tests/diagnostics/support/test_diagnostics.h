// An in-memory journal for the tests of the journal and of the subsystems
// that record into it: a real handle whose writer thread only collects the
// events, so a test can wait for what was recorded and read it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/time.h"
#include "diagnostics/event.h"
#include "diagnostics/recorder.h"

namespace harbrine {

// What the test writer received, in order, each stamped by record_event and
// numbered by the writer; no rate limits or folding apply.
class RecordedEvents {
 public:
  std::vector<Event> events() const;
  // Waits until at least `count` events have arrived; false after `timeout`.
  bool wait_for(size_t count, std::chrono::milliseconds timeout) const;
  void clear();
  void push(Event event);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

struct TestDiagnostics {
  Diagnostics handle;
  std::shared_ptr<RecordedEvents> recorded;
};
// A handle whose writer only collects events. It answers Status (healthy,
// enabled flag, counters), SetEnabled (raising the epoch), Clear (forgetting
// what was collected), Scopes (rows from the collected events), Shutdown
// (then ends); snapshot requests answer "unavailable_range".
TestDiagnostics start_test_diagnostics(const Clock* clock = nullptr);

}  // namespace harbrine
