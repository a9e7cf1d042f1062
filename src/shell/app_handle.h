// AppHandle: what the subsystems see of the desktop framework.
//
// One handle per running application, shared (std::shared_ptr) by everything
// that needs it; a task that outlives its caller keeps a shared_ptr copy.
// Every member may be called from any thread unless its comment says
// otherwise, and none of them blocks on the main loop:
//
//   - emit: events to every web view and to the in-process listeners, in the
//     order the calls were made (calls from one thread keep their order; calls
//     from several threads are ordered by when they entered emit).
//   - state<T>(): the managed-state registry, one object per type, living as
//     long as the application.
//   - main_window(): the main window's visible / minimised / focused state as
//     the shell last saw it (kept current by the main loop), so a caller that
//     holds a lock can read it without a round trip; the actions (show, hide,
//     unminimise, focus) are carried out on the main thread.
//   - notify: a desktop notification; never blocks and never fails fatally.
//   - post_main: run a function on the main thread, in posting order.
//   - exit: ask the application to run its exit sequence and end with a code.
//   - exit_into: the same exit sequence, then the process becomes another
//     program (an update's relaunch: same pid, same streams).
//   - paths: the per-application configuration and data folders.
//
// Two implementations: the GTK one (shell/gtk/, later) and HeadlessApp
// (shell/headless_app.h) for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/fatal.h"
#include "core/json.h"
#include "core/result.h"

namespace harbrine {

// The framework's rule for event names: non-empty, and only ASCII letters,
// digits and '-', '/', ':', '_'. Every event name of the application passes.
bool is_valid_event_name(std::string_view name);

// The error text of a name that fails is_valid_event_name.
inline constexpr std::string_view kInvalidEventName =
    "only alphanumeric, '-', '/', ':', '_' permitted for event names";

// The main window "main" as the shell last saw it. A member that the shell
// could not read is nullopt.
struct MainWindowState {
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<bool> focused;
};

using ListenerId = uint64_t;
// An in-process listener gets the event name and the payload's JSON text.
using EventListener = std::function<void(std::string_view event, const std::string& payload)>;

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;
  virtual ~AppHandle() = default;

  // ---- events ----

  // Broadcasts `payload_json` (JSON text, normally compact) as event `event`
  // to every web view, then to the in-process listeners of that name. Checks
  // the name first (kInvalidEventName, nothing sent). Never blocks: delivery
  // is marshalled to the main loop. `payload_json` must be JSON text; the
  // page receives it as data, never as script. An error means the event was
  // not (entirely) delivered; callers usually ignore it.
  virtual Status emit_text(std::string_view event, std::string payload_json) = 0;

  // The same with a JSON value, written compact in its own member order.
  Status emit(std::string_view event, const json::Value& payload);

  // In-process listeners. They run on the main thread, in emission order;
  // a listener must not block. unlisten of an unknown id does nothing.
  virtual ListenerId listen(std::string_view event, EventListener listener) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // ---- the main thread ----

  // Queues `task` to run on the main thread after everything posted before
  // it. Never runs it inline, even when called on the main thread. Returns
  // false (and drops the task) once the main loop has ended.
  virtual bool post_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // ---- the main window ----

  // nullopt when the window "main" does not exist (not created yet, or
  // destroyed). Safe under any lock: reads what the shell keeps current.
  virtual std::optional<MainWindowState> main_window() const = 0;

  // Window actions; carried out on the main thread (posted when called from
  // elsewhere). An error when there is no main window.
  virtual Status show_main_window() = 0;
  virtual Status hide_main_window() = 0;
  virtual Status unminimize_main_window() = 0;
  virtual Status focus_main_window() = 0;

  // ---- desktop ----

  // Shows a desktop notification without blocking the caller (the GTK
  // implementation sends it from the blocking pool). Failures are dropped.
  virtual void notify(std::string title, std::string body) = 0;

  // Shows `path` in the desktop's file manager (the item selected where the
  // file manager can, else its folder opened). Blocks until the file
  // manager has answered or the folder's handler has started (the GTK
  // implementation waits at most 5 s): never on the main thread. The error
  // when it would not.
  virtual Status reveal_path(const std::string& path) = 0;

  // Asks the application to exit with `code`: the exit sequence runs on the
  // main loop; the caller returns at once.
  virtual void exit(int code) = 0;

  // Asks the application to run its exit sequence as on quit, then, on the
  // main thread after the loop: the pre-exec hooks, stdio flushed, every
  // remaining child ended and reaped, descriptors above 2 close-on-exec, an
  // empty signal mask and default dispositions, and execv(target, {target,
  // args...}). Returns at once; if the exec fails the process prints
  // "harbrine: relaunch failed: {error}" and ends with status 1.
  virtual void exit_into(std::filesystem::path target, std::vector<std::string> args) = 0;

  // Runs before the exec of exit_into, after the exit sequence, in the order
  // added (the layer above releases its single-instance locks there).
  void add_pre_exec_hook(std::function<void()> hook);

  // ---- paths ----

  // The application's configuration folder ($XDG_CONFIG_HOME/<identifier>)
  // and data folder ($XDG_DATA_HOME/<identifier>); an error text when they
  // cannot be resolved. Not created by these calls.
  virtual Result<std::string> app_config_dir() const = 0;
  virtual Result<std::string> app_data_dir() const = 0;

  // ---- managed state ----

  // Registers `object` as the managed state of type T. False (and `object`
  // dropped) when a state of type T is already registered: the first one
  // stays.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return with_lock(state_mutex_, [&] {
      return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)))
          .second;
    });
  }

  // The managed state of type T; a missing state is a broken invariant.
  template <class T>
  T& state() const {
    std::shared_ptr<T> found = try_state<T>();
    if (!found) fatal("managed state is not registered");
    return *found;
  }

  // The managed state of type T, or null. The shared_ptr keeps it alive for
  // a task that may outlive the application's teardown.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return with_lock(state_mutex_, [&]() -> std::shared_ptr<T> {
      auto it = states_.find(std::type_index(typeid(T)));
      if (it == states_.end()) return nullptr;
      return std::static_pointer_cast<T>(it->second);
    });
  }

 protected:
  std::vector<std::function<void()>> pre_exec_hooks() const;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::function<void()>> pre_exec_hooks_;
};

}  // namespace harbrine
