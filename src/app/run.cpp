#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "app/application.h"
#include "commands/dispatcher.h"
#include "commands/folders.h"
#include "core/fatal.h"
#include "runtime/conflict_diagnosis.h"
#include "runtime/hooks.h"
#include "runtime/port_conflict.h"
#include "runtime/process_manager.h"
#include "runtime/readiness.h"
#include "shell/page_bridge.h"
#include "update/release_facility.h"
#include "update/release_updater.h"

namespace harbrine {

// The asynchronous runtime: one io_context run by a few workers, and the
// blocking pool. Both live until the process ends; nothing joins them (the
// process ends with _exit after the exit sequence).
struct AsyncRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::thread_pool blocking{4};
  std::vector<std::thread> workers;

  void start(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] { io.run(); });
      workers.back().detach();
    }
  }
};

AsyncRuntime& async_runtime(AppHandle& app) { return app.state<AsyncRuntime>(); }

void spawn_task(AppHandle& app, std::function<void()> task) {
  asio::post(async_runtime(app).io, std::move(task));
}

void spawn_blocking(AppHandle& app, std::function<void()> task) {
  asio::post(async_runtime(app).blocking, std::move(task));
}

void spawn_after(AppHandle& app, std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(async_runtime(app).io, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code&) { task(); });
}

namespace {

// The runtime's calls into parts built here and there: readiness, the
// conflict diagnosis and classification, the crash notification.
class AppRuntimeHooks final : public RuntimeHooks {
 public:
  void start_readiness_probe(const ManagerPtr& manager, const AppPtr& app,
                             const std::string& service_id, uint64_t generation,
                             const Config& readiness) override {
    readiness_probe_loop(manager, app, service_id, generation, readiness);
  }
  void diagnose_port_conflict(const ManagerPtr& manager, const AppPtr& app, uint64_t generation,
                              const std::string& service_id, const std::string& path,
                              uint64_t session_generation,
                              std::optional<Event> event_template) override {
    harbrine::diagnose_port_conflict(manager, app, generation, service_id, path, session_generation,
                                     std::move(event_template));
  }
  void start_crash_notification(const AppPtr& app) override {
    spawn_after(*app, std::chrono::milliseconds(1500), [app] { crash_notification_task(app); });
  }
  PortClassification classify_port_holders(const std::string& path,
                                           const std::vector<PortHolder>& holders) override {
    return classify_conflict(path, holders);
  }
};

void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The context is built on its own thread with an 8 MiB stack, joined before
// anything else runs.
AppContext build_context_on_thread() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        j->result.emplace(build_app_context(page_assets()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*job.result).value();
}

bool automation_requested(int argc, char** argv) {
#ifdef HARBRINE_TEST_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) return true;
#else
  (void)argc;
  (void)argv;
#endif
  return false;
}

int g_argc = 0;
char** g_argv = nullptr;
bool g_dev_server = false;

}  // namespace

void set_program_arguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

void load_page_from_dev_server() { g_dev_server = true; }

void run() {
  std::signal(SIGPIPE, SIG_IGN);
  reopen_standard_descriptors();
  install_terminate_handler();

  capture_launch_activation();
  std::string key = new_page_key();
  AppContext context = build_context_on_thread();
  context.shell.page_key = std::move(key);
  context.shell.automation = automation_requested(g_argc, g_argv);
#ifdef HARBRINE_TEST_AUTOMATION
  // The open panel's answers: typing into GTK's chooser under a test display
  // is not reliable.
  if (const char* answers = std::getenv("HARBRINE_TEST_DIALOG_ANSWERS"))
    context.shell.dialog_answers = answers;
#endif
  context.shell.dev_server = g_dev_server;

  auto runtime = std::make_shared<AsyncRuntime>();
  auto manager = ProcessManager::create(runtime->io.get_executor(), &runtime->blocking);
  manager->set_hooks(std::make_shared<AppRuntimeHooks>());

  // The release this build checks against, and the version it compares.
  auto updater = std::make_shared<ReleaseUpdater>(release_facility_factory(context.version));
  auto built = gtk::GtkApp::build(std::move(context.shell));
  if (!built) fatal("error while building the application: " + built.error());
  std::shared_ptr<gtk::GtkApp> app = std::move(built).value();

  if (!app->manage(manager) || !app->manage<Updater>(updater) || !app->manage(runtime) ||
      !app->manage(std::make_shared<FolderSearch>()))
    fatal("a managed type was registered twice");
  app->set_blocking_runner(
      [runtime](std::function<void()> work) { asio::post(runtime->blocking, std::move(work)); });
  app->set_window_event_handler(&handle_window_event);
  app->set_run_event_handler(&handle_run_event);
  app->set_dispatcher(make_command_dispatcher(app));
  runtime->start(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));

#ifdef HARBRINE_TEST_AUTOMATION
  // The tests' stand-in for the desktop's "activate again" (a click on the
  // launcher while the window is hidden). SIGUSR1 belongs to JavaScriptCore,
  // which suspends its threads with it.
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer data) -> gboolean {
        static_cast<gtk::GtkApp*>(data)->reopen();
        return G_SOURCE_CONTINUE;
      },
      app.get());
#endif
  int code = app->run(&setup_app);
  // Detached threads (workers, the metrics and tray loops) may still run:
  // end without running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace harbrine
