// GtkApp: the AppHandle on GTK 3 and WebKitGTK 4.1. One window, "main",
// holding one web view that shows the embedded page from the app scheme and
// talks to the application through the page bridge.
//
// Threads: everything GTK runs on the thread that called build() and run()
// (the main thread). Other threads reach it only through the one task queue
// (post_main, emit, command replies), which keeps their order; the window's
// state is mirrored in atomics so any thread can read it under its locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.h"
#include "shell/assets.h"
#include "shell/command_dispatcher.h"
#include "shell/page_bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace harbrine::gtk {

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

struct ShellSettings {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowSettings window;
  EmbeddedAssetSet assets;
  PagePermissions permissions;
  std::string page_key;     // new_page_key()
  bool dev_server = false;  // load the page from kDevOrigin (development builds)
  bool automation = false;  // allow a WebDriver session (test builds)
  // Test builds: a file of answers for the open panel, one line each, taken
  // in order (an empty line cancels). Empty: the user answers.
  std::string dialog_answers;
  std::vector<uint8_t> icon_rgba;  // a square RGBA image, or empty
  int icon_size = 0;
};

enum class WindowEvent { CloseRequested, FocusGained, FocusLost };
enum class RunEvent { ExitRequested, Exit, Reopen };

class GtkApp final : public AppHandle, public std::enable_shared_from_this<GtkApp> {
  struct Key {};

 public:
  using SetupHook = std::function<Status(GtkApp&)>;
  using WindowEventHandler = std::function<void(GtkApp&, WindowEvent)>;
  using RunEventHandler = std::function<void(GtkApp&, RunEvent)>;
  // Runs `work` on the blocking pool (libnotify's calls block on D-Bus).
  using BlockingRunner = std::function<void(std::function<void()> work)>;

  // Opens the display (plain gtk_init: no GtkApplication uniqueness, so a
  // second instance fails at the store's lock). Error "cannot open display".
  static Result<std::shared_ptr<GtkApp>> build(ShellSettings settings);
  GtkApp(Key, ShellSettings settings);
  ~GtkApp() override;

  // Before run().
  void set_dispatcher(CommandDispatcher dispatcher);
  void set_window_event_handler(WindowEventHandler handler);
  void set_run_event_handler(RunEventHandler handler);
  void set_blocking_runner(BlockingRunner runner);

  // Creates the main window, runs `setup` (an error ends the program with
  // "Failed to setup app: …"), then the main loop until exit(); then the
  // Exit run event. Returns the exit code.
  int run(const SetupHook& setup);

  // What the desktop's "activate again" does: the Reopen run event.
  void reopen();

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

  const ShellSettings& settings() const { return settings_; }
  // Main thread only; null before run() created them.
  GtkWindow* window() const;
  WebKitWebView* web_view() const;
  // The next focus_main_window hands the desktop a launch's token (the
  // Wayland activation token or the X11 startup id, whichever fits the
  // display), so the window gets the focus rather than a flash. Main thread.
  void use_activation_tokens(std::optional<std::string> activation_token,
                             std::optional<std::string> startup_id);
  // Minimise instead of hiding (no tray host to bring the window back).
  void iconify_main_window();
  // On every workspace (the development site capture).
  void stick_main_window();

  struct Native;          // the GTK objects and their callbacks (gtk_app.cpp)
  struct PanelCallbacks;  // the open panel's

 private:
  friend struct Native;
  friend struct PanelCallbacks;
  void drain_tasks();
  void deliver_to_page(std::string envelope);
  void handle_page_message(std::string text);
  void run_operation(uint64_t id, const std::string& name, const json::Value& args);
  void open_panel(uint64_t id, const json::Value& args);
  void reply(uint64_t id, bool ok, std::string json_text);
  void reply_error(uint64_t id, std::string_view message);
  std::vector<std::string> page_origins() const;
  void request_quit(int code);
  // The display connection is gone: the Exit run event (unless it already
  // ran), then the process ends with status 1.
  [[noreturn]] void display_lost();
  Status window_action(void (*action)(GtkApp&));

  ShellSettings settings_;
  std::unique_ptr<Native> native_;
  std::thread::id main_thread_;
  CommandDispatcher dispatcher_;
  WindowEventHandler window_handler_;
  RunEventHandler run_handler_;
  BlockingRunner blocking_;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool loop_closed_ = false;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
  ListenerId next_listener_ = 1;

  std::set<std::string> page_listens_;  // main thread only
  bool quitting_ = false;               // main thread only
  bool exit_delivered_ = false;         // main thread only
  std::string pending_startup_id_;      // main thread only: for the next focus
  int exit_code_ = 0;
  // Set by exit_into: run() executes it after the exit sequence.
  std::optional<std::pair<std::filesystem::path, std::vector<std::string>>> exec_after_exit_;

  std::atomic<bool> window_exists_{false};
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> maximized_{false};
  std::atomic<bool> fullscreen_{false};
};

}  // namespace harbrine::gtk
