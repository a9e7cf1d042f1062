// HeadlessApp: the AppHandle for tests and for code that runs without a
// display.
//
// - The main thread is the thread that constructed the object (or the one
//   that last called adopt_main_thread). Tasks posted with post_main, and the
//   in-process listeners, wait in a FIFO queue until that thread drives it
//   (run_one, run_pending, run_until).
// - Every emitted event is captured at the moment of the emit call, in
//   emission order, with a sequence number; tests read or wait for them.
// - The main window's state is whatever the test set (no window at first);
//   the window actions change it the way a window manager would and are
//   logged.
// - notify, reveal_path and exit are captured; exit does not end the
//   process. exit_into does: when the main queue runs it, the exit sequence
//   set with set_exit_sequence runs, then the process execs its target.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"

namespace harbrine {

struct CapturedEvent {
  uint64_t seq = 0;  // 0, 1, 2 ... in emission order
  std::string name;
  std::string payload;  // the JSON text as emitted
  // The payload parsed (fatal when it is not JSON: emitters write JSON).
  json::Value value() const;
};

// One line of the request log: what the page would see, in its order.
struct RequestLogEntry {
  enum class Kind { Reply, Rejection, Event };
  Kind kind = Kind::Reply;
  uint64_t id = 0;   // the request's id (0 for events)
  std::string name;  // the command, or the event
  std::string json;  // the reply's or the error's value, or the event's payload
  json::Value value() const;
};

struct CapturedNotification {
  std::string title;
  std::string body;
};

class HeadlessApp final : public AppHandle {
 public:
  // `config_dir` and `data_dir` answer app_config_dir / app_data_dir; empty
  // means "cannot be resolved" (an error).
  explicit HeadlessApp(std::string config_dir = {}, std::string data_dir = {});
  ~HeadlessApp() override;  // drops the tasks still queued, unrun

  // ---- AppHandle ----
  Status emit_text(std::string_view event, std::string payload_json) override;
  ListenerId listen(std::string_view event, EventListener listener) override;
  void unlisten(ListenerId id) override;
  bool post_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  std::optional<MainWindowState> main_window() const override;
  Status show_main_window() override;
  Status hide_main_window() override;
  Status unminimize_main_window() override;
  Status focus_main_window() override;
  void notify(std::string title, std::string body) override;
  Status reveal_path(const std::string& path) override;
  void exit(int code) override;
  void exit_into(std::filesystem::path target, std::vector<std::string> args) override;
  Result<std::string> app_config_dir() const override;
  Result<std::string> app_data_dir() const override;

  // The calling thread becomes the main thread (any thread may call it).
  void adopt_main_thread();

  // ---- driving the main queue (main thread only; fatal elsewhere) ----

  // Runs the oldest queued task; false when the queue was empty.
  bool run_one();
  // Runs tasks until the queue is empty, tasks posted meanwhile included;
  // returns how many ran.
  size_t run_pending();
  // Runs tasks as they come until `done()` is true (checked before each wait
  // and after each task) or `timeout` passes; true when done() held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  size_t pending_tasks() const;
  // After close_main_loop, post_main refuses (as after the main loop ended).
  void close_main_loop();

  // ---- captured events (any thread) ----

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> events_named(std::string_view name) const;
  size_t event_count() const;  // a cursor for wait_for_event's `from`
  // Sequence numbers keep counting; indices restart at 0, so a cursor taken
  // before the clear is void.
  void clear_events();
  // Waits until an event named `name` whose parsed payload satisfies `match`
  // (any payload when `match` is empty) has been captured at index >= `from`
  // of the capture list; nullopt after `timeout`.
  std::optional<CapturedEvent> wait_for_event(std::string_view name,
                                              const std::function<bool(const json::Value&)>& match,
                                              std::chrono::milliseconds timeout,
                                              size_t from = 0) const;
  // Makes every later emit_text fail with `error` (nothing captured or
  // delivered); nullopt restores normal delivery.
  void set_emit_failure(std::optional<std::string> error);

  // ---- the request layer ----

  // The commands' dispatcher; without one every name is "not found".
  void set_dispatcher(CommandDispatcher dispatcher);
  // Invokes command `name` with the argument text `args_json` (main thread
  // only), as the page would; returns the request's id. Its answer joins the
  // request log when it is given on the main thread, or when the main queue
  // runs the answer posted from another thread.
  uint64_t invoke(std::string_view name, std::string_view args_json);
  std::vector<RequestLogEntry> request_log() const;
  // Drives the main queue until request `id` is answered; nullopt after
  // `timeout`.
  std::optional<RequestLogEntry> wait_for_answer(uint64_t id, std::chrono::milliseconds timeout);

  // ---- the main window ----

  // nullopt: no window "main".
  void set_main_window(std::optional<MainWindowState> state);
  // "show", "hide", "unminimize", "focus", in call order.
  std::vector<std::string> window_actions() const;

  // ---- notifications and exit ----

  std::vector<CapturedNotification> notifications() const;
  // The paths revealed, in call order; a failure set here refuses (and
  // records nothing) until it is cleared with nullopt.
  std::vector<std::string> revealed_paths() const;
  void set_reveal_failure(std::optional<std::string> error);
  std::optional<int> exit_code() const;  // the first exit(code) asked for
  // What exit_into runs on the main thread before the exec (a host's stand-in
  // for the application's exit run event).
  void set_exit_sequence(std::function<void()> sequence);

 private:
  struct Listener {
    std::string event;
    EventListener fn;
  };
  Status window_action(const char* name, const std::function<void(MainWindowState&)>& change);
  void require_main_thread(const char* what) const;
  void log_answer(uint64_t id, const std::string& name, bool ok, std::string json_text);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread::id main_thread_;
  std::deque<std::function<void()>> tasks_;
  bool loop_closed_ = false;
  std::vector<CapturedEvent> events_;
  CommandDispatcher dispatcher_;
  std::vector<RequestLogEntry> request_log_;
  uint64_t next_request_ = 1;
  uint64_t next_seq_ = 0;
  std::optional<std::string> emit_failure_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::optional<MainWindowState> window_;
  std::vector<std::string> window_actions_;
  std::vector<CapturedNotification> notifications_;
  std::vector<std::string> revealed_;
  std::optional<std::string> reveal_failure_;
  std::optional<int> exit_code_;
  std::function<void()> exit_sequence_;
  std::string config_dir_;
  std::string data_dir_;
};

}  // namespace harbrine
