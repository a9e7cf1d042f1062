/*
 * Runs a process manager for the length of one test and clears up after it. SetUp() builds the
 * manager before the first worker thread starts, and TearDown() kills what is left, waits for it
 * to end, and only then stops the executor and joins the threads. An empty workers_ means nobody
 * else runs io_, so wait_status(), drive_until() and wait_no_descendants() then run handlers on
 * the calling thread instead of sleeping. Finding leftovers relies on the process being a
 * subreaper and on /proc. StepWatch stands apart: its hook and the test share one State behind a
 * mutex.
 */
#include "fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "runtime/group_signal.h"
#include "runtime/proc_stat.h"
#include "runtime/pty.h"
#include "runtime/spawn.h"

namespace harbrine::testing {
namespace {

// Orphaned grandchildren come back to this process instead of init, so the
// leftover scan at the end sees every process a test started. The shell is
// fixed before any thread starts (the support library gives every binary a
// private HOME). SIGPIPE is ignored as in the application, so children
// prove they get the default back.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    setenv("SHELL", "/bin/bash", 1);
  }
};

// Registration happens during static initialisation, before the tests run. Googletest takes
// ownership of the object and deletes it.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;
};

// Takes a snapshot from /proc, which may be stale by the time it is used. A process that ends
// between the listing and the read is skipped, and a /proc that can't be opened gives an empty
// list.
std::vector<ProcInfo> children_of_self() {
  std::vector<ProcInfo> out;
  const pid_t self = getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = read_proc_stat(static_cast<pid_t>(std::stol(name)));
    if (!read) continue;
    const std::string& stat = *read;
    // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one. From "42 (a) b) S 7" the rest is " S 7", giving state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self) out.push_back({static_cast<pid_t>(std::stoi(name)), ppid, state});
  }
  return out;
}

}  // namespace

void reap_orphan_zombies(const std::vector<pid_t>& keep) {
  for (const auto& c : children_of_self()) {
    if (c.state != 'Z') continue;
    if (std::find(keep.begin(), keep.end(), c.pid) != keep.end()) continue;
    int status;
    // Waits for this one pid, never for -1, which could take the exit status of a child in `keep`.
    // WNOHANG and the ignored result cover a zombie that another thread has reaped since the
    // snapshot.
    waitpid(c.pid, &status, WNOHANG);
  }
}

// Owned jointly by the StepWatch and the hook, so it outlives the watch while a copy of the hook
// exists. The mutex guards the fields once the hook is installed.
struct StepWatch::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<BlockingStep> held;
  bool held_taken = false;
  bool released = false;
  std::vector<std::pair<BlockingStep, std::thread::id>> starts;

  // Notes the start and notifies before it blocks, so wait_entered() also sees a step that is
  // being held. With no `held` step the comparison is unequal for every step and nothing blocks.
  void enter(BlockingStep step) {
    std::unique_lock<std::mutex> lock(mutex);
    starts.emplace_back(step, std::this_thread::get_id());
    changed.notify_all();
    if (step != held || held_taken) return;
    held_taken = true;
    // The wait gives up the mutex, so other steps can still enter and release() can get in. A
    // release that came earlier lets the step through at once, and after 20 s it goes on
    // unreleased.
    changed.wait_for(lock, 20s, [&] { return released; });
  }
  // The caller must hold the mutex.
  size_t count(BlockingStep step) const {
    return static_cast<size_t>(std::count_if(starts.begin(), starts.end(),
                                             [&](const auto& s) { return s.first == step; }));
  }
};

StepWatch::StepWatch(std::optional<BlockingStep> held) : state_(std::make_shared<State>()) {
  // Set before the hook is installed, so no step can enter while `held` is still empty.
  state_->held = held;
  set_blocking_step_hook([state = state_](BlockingStep step) { state->enter(step); });
}

StepWatch::~StepWatch() {
  // Comes first so that a thread parked in enter() wakes now rather than after its 20 s.
  release();
  set_blocking_step_hook({});
}

bool StepWatch::wait_entered(BlockingStep step, std::chrono::milliseconds limit, size_t count) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->count(step) >= count; });
}

std::thread::id StepWatch::thread(BlockingStep step, size_t index) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  for (const auto& [s, id] : state_->starts) {
    // The index counts down only on a matching step, because && stops early otherwise. For index 1
    // and starts A, B, A, the first A lowers it to 0, B leaves it alone and the second A is
    // returned. Too few starts give the default id, which names no thread.
    if (s == step && index-- == 0) return id;
  }
  return {};
}

void StepWatch::release() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

bool status_is(const json::Value& v, const std::string& word) {
  const json::Value* s = v.find("status");
  return s != nullptr && s->is_string() && s->as_string() == word;
}

// A missing key and a value that is not a string both give an empty string, so callers can't tell
// these from an empty value.
std::string text_of(const json::Value& v, const char* key) {
  const json::Value* s = v.find(key);
  return s != nullptr && s->is_string() ? s->as_string() : std::string();
}

void RuntimeTest::SetUp() {
  if (shell_) shell_env_.emplace("SHELL", *shell_);
  app_ = std::make_shared<HeadlessApp>();
  manager_ = ProcessManager::create(io_.get_executor(), &blocking_);
  manager_->set_diagnostics(diagnostics_.handle);
  if (workers_wanted_ > 0) start_workers(workers_wanted_);
}

void RuntimeTest::start_workers(int n) {
  // The guard must exist before the threads do: without pending work run() would return at once
  // and the workers would end.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

void RuntimeTest::TearDown() {
  clear_pty_faults();
  if (workers_.empty()) {
    // An io_context that ran out of work stays stopped, and run() on it returns immediately. The
    // restart lets the one worker added here serve the handlers that the rest of the teardown
    // waits for.
    io_.restart();
    start_workers(1);
  }
  // The sweep first: it also stops a start that is accepted but not yet
  // launched. Then every group the manager recorded, whatever state the
  // test left.
  stop_all_processes(manager_);
  std::vector<pid_t> leaders;
  // The ids are copied out first, so the terminals are asked and the signals sent outside the
  // with_services() callback.
  std::vector<std::string> ids;
  manager_->with_services([&](const ServiceTable& services) {
    for (const auto& [id, r] : services) ids.push_back(id);
  });
  for (const auto& id : ids) {
    if (auto pid = manager_->terminals().session_pid(id); pid && *pid > 0) {
      leaders.push_back(*pid);
      (void)signal_group(*pid, SIGKILL);
    }
  }
  const bool clean = wait_no_descendants(20s);
  if (!clean) {
    // Goes by single pid rather than by group, so it also reaches a descendant that moved to a
    // group of its own.
    for (pid_t pid : live_descendants()) ::kill(pid, SIGKILL);
    ADD_FAILURE() << "processes were still alive at teardown";
    wait_no_descendants(5s);
  }
  // Runner waits and grace kills hold the manager: they end before it goes.
  if (!manager_->detached_threads().wait_idle(10s)) {
    ADD_FAILURE() << "detached runtime threads were still running at teardown";
  }
  // Every event the runtime recorded passed the journal's registry.
  EXPECT_EQ(diagnostics_.handle.shared().invalid.load(), 0u) << "an event failed the registry";
  work_.reset();
  // stop() makes run() return even with handlers still queued. Both joins come before the manager
  // is dropped, so no worker or pool task is still running then.
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  blocking_.join();
  manager_.reset();
  shell_env_.reset();
}

// Looks at least once, even with a limit of zero, because the deadline is tested after the check.
bool RuntimeTest::wait_no_descendants(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> leaders;
    for (const auto& [id, s] : service_statuses(*manager_)) {
      if (auto pid = manager_->terminals().session_pid(id)) leaders.push_back(*pid);
    }
    // Session leaders are kept out of the reaping: a zombie can be waited for only once, and
    // taking it here would lose its exit status for the runtime's own wait.
    reap_orphan_zombies(leaders);
    if (live_descendants().empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (workers_.empty()) {
      io_.run_for(20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
}

uint64_t RuntimeTest::seed_run(const std::string& id, ServiceRuntime record) {
  record.generation = manager_->next_generation();
  record.revision = manager_->next_revision();
  // Read before the record is moved into the table.
  const uint64_t generation = record.generation;
  manager_->with_services(
      [&](ServiceTable& services) { services.insert_or_assign(id, std::move(record)); });
  return generation;
}

// Fields of the entry not set here keep their defaults. If an id occurs twice, the later one wins.
void RuntimeTest::seed_action_runs(std::vector<SeededActionRun> runs) {
  manager_->with_action_runs([&](ActionRunTable& table) {
    for (auto& seeded : runs) {
      ActionRunEntry entry;
      entry.run_id = seeded.id;
      entry.running = seeded.running;
      entry.pgid = seeded.pgid;
      table.insert_or_assign(seeded.id, std::move(entry));
    }
  });
}

Service RuntimeTest::service(const std::string& id, const std::string& command,
                             const std::string& project) const {
  Service s;
  s.id = id;
  s.project_id = project;
  s.name = "svc " + id;
  s.path = dir_.path().string();
  s.command = command;
  return s;
}

std::optional<json::Value> RuntimeTest::wait_status(const std::string& id,
                                                    const std::string& status,
                                                    std::chrono::milliseconds limit, size_t from,
                                                    std::optional<uint64_t> generation) {
  const auto match = [&](const json::Value& v) {
    if (text_of(v, "service_id") != id || !status_is(v, status)) return false;
    if (generation) {
      const json::Value* g = v.find("generation");
      if (g == nullptr || g->as_unsigned() != *generation) return false;
    }
    return true;
  };
  // Blocking in wait_for_event() would leave the executor idle and the event would never come. So
  // each round only looks, with a limit of 0 ms, and drive_until() runs a handler between looks.
  if (workers_.empty()) {
    std::optional<json::Value> found;
    drive_until(
        [&] {
          auto e = app_->wait_for_event("service-status", match, 0ms, from);
          if (e) found = e->value();
          return found.has_value();
        },
        limit);
    return found;
  }
  auto e = app_->wait_for_event("service-status", match, limit, from);
  if (!e) return std::nullopt;
  return e->value();
}

std::vector<json::Value> RuntimeTest::statuses_of(const std::string& id) const {
  std::vector<json::Value> out;
  for (const auto& e : app_->events_named("service-status")) {
    json::Value v = e.value();
    if (text_of(v, "service_id") == id) out.push_back(std::move(v));
  }
  return out;
}

std::string RuntimeTest::output(const std::string& id) {
  auto chunk = manager_->terminals().read(id, 0);
  if (!chunk) return {};
  return std::string(chunk->bytes.begin(), chunk->bytes.end());
}

// Sleeps between looks and never runs the executor, so in a test without workers any handler the
// output depends on must have run before this call.
bool RuntimeTest::wait_output(const std::string& id, const std::string& text,
                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (output(id).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<Event> RuntimeTest::wait_event(const std::function<bool(const Event&)>& match,
                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t seen = 0;
  for (;;) {
    auto events = diagnostics_.recorded->events();
    for (const auto& e : events) {
      if (match(e)) return e;
    }
    seen = events.size();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Asks for one event more than the last scan saw, so an event recorded since then ends the
    // wait. With 3 seen and 40 ms left it waits for a fourth for at most 40 ms; with more time
    // left, each round is capped at 100 ms and then scans again.
    diagnostics_.recorded->wait_for(
        seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms)));
  }
}

std::optional<std::thread::id> RuntimeTest::timer_thread(std::chrono::milliseconds limit) {
  auto fired = std::make_shared<std::promise<std::thread::id>>();
  auto timer = std::make_shared<asio::steady_timer>(io_, 1ms);
  // The handler holds the timer and the promise, since destroying the timer would cancel the wait.
  // If this method has already timed out, a late handler still finds both alive.
  timer->async_wait(
      [timer, fired](const std::error_code&) { fired->set_value(std::this_thread::get_id()); });
  auto future = fired->get_future();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Tests `done` before the deadline, so a condition that already holds runs no handler, and one met
// by the last handler still counts.
bool RuntimeTest::drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (workers_.empty()) {
      // One handler at a time, so the test stops at the first step where
      // `done` holds, however fast the build runs the ones after it.
      if (io_.stopped()) io_.restart();
      // The 10 ms bound returns control even when no handler is ready, so the deadline and changes
      // made by other threads, such as the blocking pool, are noticed.
      io_.run_one_for(10ms);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return true;
}

}  // namespace harbrine::testing
