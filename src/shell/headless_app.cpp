/*
 * Records what the application asks of its shell and queues work until the main thread runs it. An
 * emitted event is captured and logged at once, while its listeners become queued tasks; a command
 * started by invoke answers into the same log, directly or through the queue. One mutex guards the
 * queue, the records and the window state. Tasks, listeners, matchers and the dispatcher run with
 * it released, because they may call back in. Once closed, the queue stays closed: posting is
 * refused, but emits are still recorded.
 */
#include "shell/headless_app.h"

#include <algorithm>
#include <utility>

#include "core/fatal.h"
#include "shell/exec_into.h"

namespace harbrine {

// Each call parses the text anew, so a caller reading several fields should keep the result.
json::Value CapturedEvent::value() const {
  auto parsed = json::parse(payload, 128);
  if (!parsed) fatal("captured event payload is not JSON");
  return std::move(parsed).value();
}

HeadlessApp::HeadlessApp(std::string config_dir, std::string data_dir)
    : main_thread_(std::this_thread::get_id()),
      config_dir_(std::move(config_dir)),
      data_dir_(std::move(data_dir)) {}

HeadlessApp::~HeadlessApp() {
  // Tasks may capture state that is torn down with the test; they are
  // dropped outside the lock so their destructors may post or emit.
  std::deque<std::function<void()>> dropped;
  // Closing and emptying are one locked step, so a task destructor that posts is refused instead
  // of refilling the queue.
  with_lock(mutex_, [&] {
    loop_closed_ = true;
    dropped.swap(tasks_);
  });
}

Status HeadlessApp::emit_text(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return fail(std::string(kInvalidEventName));
  return with_lock(mutex_, [&]() -> Status {
    // A refused emit takes no sequence number: after events 0 and 1, a failed emit and then a good
    // one, the good one gets 2.
    if (emit_failure_) return fail(*emit_failure_);
    // Capture and the listener tasks are queued under one lock, so both see
    // the same emission order.
    CapturedEvent captured{next_seq_++, std::string(event), std::move(payload_json)};
    // Ids count up from 1 and the map is sorted by them, so listeners are queued in the order they
    // were registered.
    if (!loop_closed_) {
      for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) continue;
        // Each task owns its name and payload, because captured is moved into events_ before the
        // task can run.
        tasks_.push_back([this, id = id, name = captured.name, payload = captured.payload] {
          // Looked up again when run: an unlisten in between wins.
          EventListener fn = with_lock(mutex_, [&]() -> EventListener {
            auto it = listeners_.find(id);
            return it == listeners_.end() ? EventListener() : it->second.fn;
          });
          // Called on a copy and without the lock, so a listener may emit or unlisten itself.
          if (fn) fn(name, payload);
        });
      }
    }
    request_log_.push_back({RequestLogEntry::Kind::Event, 0, captured.name, captured.payload});
    events_.push_back(std::move(captured));
    changed_.notify_all();
    return {};
  });
}

ListenerId HeadlessApp::listen(std::string_view event, EventListener listener) {
  return with_lock(mutex_, [&] {
    ListenerId id = next_listener_++;
    listeners_.emplace(id, Listener{std::string(event), std::move(listener)});
    return id;
  });
}

void HeadlessApp::unlisten(ListenerId id) {
  with_lock(mutex_, [&] { listeners_.erase(id); });
}

bool HeadlessApp::post_main(std::function<void()> task) {
  return with_lock(mutex_, [&] {
    if (loop_closed_) return false;
    tasks_.push_back(std::move(task));
    changed_.notify_all();
    return true;
  });
}

bool HeadlessApp::on_main_thread() const {
  // Locked because adopt_main_thread can change the owner at any moment. mutex_ is not recursive,
  // so a caller must not already hold it.
  return with_lock(mutex_, [&] { return main_thread_ == std::this_thread::get_id(); });
}

std::optional<MainWindowState> HeadlessApp::main_window() const {
  return with_lock(mutex_, [&] { return window_; });
}

Status HeadlessApp::window_action(const char* name,
                                  const std::function<void(MainWindowState&)>& change) {
  return with_lock(mutex_, [&]() -> Status {
    // Logged before the window is checked, so an action that fails with "window not found" still
    // shows in window_actions(). The change runs under the lock and must not call the app.
    window_actions_.emplace_back(name);
    if (!window_) return fail("window not found");
    change(*window_);
    return {};
  });
}

Status HeadlessApp::show_main_window() {
  return window_action("show", [](MainWindowState& w) { w.visible = true; });
}

Status HeadlessApp::hide_main_window() {
  return window_action("hide", [](MainWindowState& w) {
    w.visible = false;
    // Showing the window again does not restore this; focus_main_window does.
    w.focused = false;
  });
}

Status HeadlessApp::unminimize_main_window() {
  return window_action("unminimize", [](MainWindowState& w) { w.minimized = false; });
}

Status HeadlessApp::focus_main_window() {
  return window_action("focus", [](MainWindowState& w) { w.focused = true; });
}

void HeadlessApp::notify(std::string title, std::string body) {
  with_lock(mutex_, [&] { notifications_.push_back({std::move(title), std::move(body)}); });
}

Status HeadlessApp::reveal_path(const std::string& path) {
  return with_lock(mutex_, [&]() -> Status {
    if (reveal_failure_) return fail(*reveal_failure_);
    revealed_.push_back(path);
    return {};
  });
}

void HeadlessApp::exit(int code) {
  with_lock(mutex_, [&] {
    // The first code wins: exit(3) followed by exit(0) leaves 3. The queue stays open, so tasks
    // can still be posted and run.
    if (!exit_code_) exit_code_ = code;
    changed_.notify_all();
  });
}

void HeadlessApp::exit_into(std::filesystem::path target, std::vector<std::string> args) {
  post_main([this, target = std::move(target), args = std::move(args)] {
    // Copied out and called unlocked, so the sequence may post, emit or read the window.
    std::function<void()> sequence = with_lock(mutex_, [&] { return exit_sequence_; });
    if (sequence) sequence();
    exec_into(target, args, pre_exec_hooks());
  });
}

void HeadlessApp::set_exit_sequence(std::function<void()> sequence) {
  with_lock(mutex_, [&] { exit_sequence_ = std::move(sequence); });
}

Result<std::string> HeadlessApp::app_config_dir() const {
  // Needs no lock: both folders are set in the constructor and not changed afterwards.
  if (config_dir_.empty()) return fail("application configuration folder is not available");
  return config_dir_;
}

Result<std::string> HeadlessApp::app_data_dir() const {
  if (data_dir_.empty()) return fail("application data folder is not available");
  return data_dir_;
}

void HeadlessApp::adopt_main_thread() {
  with_lock(mutex_, [&] { main_thread_ = std::this_thread::get_id(); });
}

void HeadlessApp::require_main_thread(const char* what) const {
  if (!on_main_thread()) fatal(std::string(what) + " called off the main thread");
}

bool HeadlessApp::run_one() {
  require_main_thread("HeadlessApp::run_one");
  std::function<void()> task = with_lock(mutex_, [&]() -> std::function<void()> {
    if (tasks_.empty()) return {};
    std::function<void()> front = std::move(tasks_.front());
    // Removed before it runs, so a task that drives the queue itself goes on with the next task
    // instead of meeting itself again.
    tasks_.pop_front();
    return front;
  });
  if (!task) return false;
  task();  // outside the lock: tasks post, emit and read the window
  return true;
}

size_t HeadlessApp::run_pending() {
  // There is no time limit here: a task that posts itself again on every run keeps the loop going.
  size_t ran = 0;
  while (run_one()) ++ran;
  return ran;
}

bool HeadlessApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  require_main_thread("HeadlessApp::run_until");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (run_one()) continue;
    // Reached only when the queue is empty, so queued tasks run even with a zero timeout or past
    // the deadline. done() then gets a last look.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes on a new task or a new event; done() may also depend on state
    // outside the app, hence the short slices.
    size_t seen = events_.size();
    // With a 25 ms timeout and an idle app, the waits end at about 10, 20 and 25 ms; min() cuts
    // the last one at the deadline.
    auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    changed_.wait_until(lock, slice, [&] { return !tasks_.empty() || events_.size() != seen; });
  }
}

json::Value RequestLogEntry::value() const {
  auto parsed = json::parse(json, kRequestArgsDepth);
  if (!parsed) fatal("a request log entry is not JSON: " + parsed.error().message);
  return std::move(parsed).value();
}

void HeadlessApp::set_dispatcher(CommandDispatcher dispatcher) {
  with_lock(mutex_, [&] { dispatcher_ = std::move(dispatcher); });
}

void HeadlessApp::log_answer(uint64_t id, const std::string& name, bool ok, std::string json_text) {
  with_lock(mutex_, [&] {
    request_log_.push_back({ok ? RequestLogEntry::Kind::Reply : RequestLogEntry::Kind::Rejection,
                            id, name, std::move(json_text)});
    changed_.notify_all();
  });
}

uint64_t HeadlessApp::invoke(std::string_view name, std::string_view args_json) {
  require_main_thread("HeadlessApp::invoke");
  // Plain names, not a structured binding: clang 14 cannot capture those.
  auto taken = with_lock(mutex_, [&] { return std::pair(next_request_++, dispatcher_); });
  const uint64_t id = taken.first;
  CommandDispatcher dispatcher = std::move(taken.second);
  std::string command(name);
  CommandReply reply([this, id, command](bool ok, std::string json_text) {
    // A command that answers on the main thread is logged at once, possibly before invoke has
    // returned its id.
    if (on_main_thread()) return log_answer(id, command, ok, std::move(json_text));
    // An answer from a pool reaches the page through the main loop.
    post_main([this, id, command, ok, text = std::move(json_text)]() mutable {
      log_answer(id, command, ok, std::move(text));
    });
  });
  auto args =
      json::parse(args_json.empty() ? std::string_view("{}") : args_json, kRequestArgsDepth);
  // Bad arguments and unknown commands are answered through the same reply, so the caller still
  // gets an id and finds a rejection in the log.
  if (!args) {
    reply.reject_text(args.error().message);
  } else if (!dispatcher) {
    reply.reject_text(command_not_found(name));
  } else {
    dispatcher(std::move(command), std::move(args).value(), std::move(reply));
  }
  return id;
}

std::vector<RequestLogEntry> HeadlessApp::request_log() const {
  return with_lock(mutex_, [&] { return request_log_; });
}

std::optional<RequestLogEntry> HeadlessApp::wait_for_answer(uint64_t id,
                                                            std::chrono::milliseconds timeout) {
  auto find = [&]() -> std::optional<RequestLogEntry> {
    return with_lock(mutex_, [&]() -> std::optional<RequestLogEntry> {
      for (const auto& entry : request_log_) {
        // The kind test keeps an id of 0 from matching an event.
        if (entry.id == id && entry.kind != RequestLogEntry::Kind::Event) return entry;
      }
      return std::nullopt;
    });
  };
  if (!run_until([&] { return find().has_value(); }, timeout)) return std::nullopt;
  // The log is only appended to, so this search finds the same answer that ended the wait.
  return find();
}

size_t HeadlessApp::pending_tasks() const {
  return with_lock(mutex_, [&] { return tasks_.size(); });
}

void HeadlessApp::close_main_loop() {
  // Declared outside the locked step, so the tasks' destructors run after the lock is released.
  std::deque<std::function<void()>> dropped;
  with_lock(mutex_, [&] {
    loop_closed_ = true;
    dropped.swap(tasks_);
  });
}

std::vector<CapturedEvent> HeadlessApp::events() const {
  return with_lock(mutex_, [&] { return events_; });
}

std::vector<CapturedEvent> HeadlessApp::events_named(std::string_view name) const {
  return with_lock(mutex_, [&] {
    std::vector<CapturedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  });
}

size_t HeadlessApp::event_count() const {
  return with_lock(mutex_, [&] { return events_.size(); });
}

void HeadlessApp::clear_events() {
  // The request log keeps its own copies of these events.
  with_lock(mutex_, [&] { events_.clear(); });
}

std::optional<CapturedEvent> HeadlessApp::wait_for_event(
    std::string_view name, const std::function<bool(const json::Value&)>& match,
    std::chrono::milliseconds timeout, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // An index into events_, not a sequence number: with from = 2 and two events captured, the third
  // is the first one examined. No queued task is run here, so on the main thread this waits only
  // for events emitted by other threads.
  size_t next = from;
  for (;;) {
    // The predicate runs unlocked (it may be slow or touch the app), on a
    // copy of each event not looked at yet.
    while (next < events_.size()) {
      // A copy, because another thread may grow or clear the list while match runs unlocked.
      CapturedEvent candidate = events_[next++];
      if (candidate.name != name) continue;
      if (!match) return candidate;
      lock.unlock();
      bool hit = match(candidate.value());
      lock.lock();
      if (hit) return candidate;
    }
    // Gives up only when time is over and nothing is left unread, so an event captured right at
    // the deadline is still tried.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= events_.size()) {
      return std::nullopt;
    }
  }
}

void HeadlessApp::set_emit_failure(std::optional<std::string> error) {
  with_lock(mutex_, [&] { emit_failure_ = std::move(error); });
}

void HeadlessApp::set_main_window(std::optional<MainWindowState> state) {
  // Logs no action, so window_actions() lists only calls to the show, hide, unminimize and focus
  // methods.
  with_lock(mutex_, [&] { window_ = std::move(state); });
}

std::vector<std::string> HeadlessApp::window_actions() const {
  return with_lock(mutex_, [&] { return window_actions_; });
}

std::vector<CapturedNotification> HeadlessApp::notifications() const {
  return with_lock(mutex_, [&] { return notifications_; });
}

std::vector<std::string> HeadlessApp::revealed_paths() const {
  return with_lock(mutex_, [&] { return revealed_; });
}

void HeadlessApp::set_reveal_failure(std::optional<std::string> error) {
  with_lock(mutex_, [&] { reveal_failure_ = std::move(error); });
}

std::optional<int> HeadlessApp::exit_code() const {
  // Empty until exit is called; exit_into does not set it by itself.
  return with_lock(mutex_, [&] { return exit_code_; });
}

}  // namespace harbrine
