// The application's update flow in a process of its own, for the whole-flow
// test: the real updater, store lock, journal and process manager on
// HeadlessApp (whose exit_into really execs), with a scripted facility whose
// install is the real one, or the real facility against a release host.
// Installed as `harbrine` in a temporary bundle, running version 0.1.8.
//   UPDATE_HOST_ARCHIVE  the package the scripted download hands over
//   UPDATE_HOST_ENDPOINT, UPDATE_HOST_KEY, UPDATE_HOST_CA_FILE
//                        when set: the real facility with these settings
//   UPDATE_HOST_MODE     "plain"; "macos": the first relaunch fails on an
//                        Info.plist without CFBundleExecutable, the host then
//                        writes a good one and finishes manually again;
//                        "refused": the download must end in a verify error,
//                        after which the host asks for a finish and exits 0
//   RELAUNCH_REPORT      lines appended: host-pid, install, restart-error,
//                        verify-error, finish-refused: {text}, exit-sequence
// Ends in the exec of the installed program (but for "refused"); exits 3 if
// it never comes.
#include <plist/plist.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_owner.h"
#include "diagnostics/recorder.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "runtime/process_manager.h"
#include "runtime/stop.h"
#include "shell/headless_app.h"
#include "update/bundle.h"
#include "update/facility.h"
#include "update/relaunch.h"
#include "update/release_facility.h"
#include "update/release_updater.h"

using namespace harbrine;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void note(const std::string& line) {
  std::ofstream(env("RELAUNCH_REPORT"), std::ios::app) << line << "\n";
}

class HostFacility final : public UpdateFacility {
 public:
  Result<std::optional<ReleaseInfo>> check() override {
    return std::optional<ReleaseInfo>(
        ReleaseInfo{"0.2.0", "https://updates.invalid/harbrine.tar.gz", package().size(), "-"});
  }
  Result<std::string> download(const ReleaseInfo& release, const DownloadProgress& progress,
                               const BodyComplete& body_complete) override {
    progress(release.size, release.size);
    body_complete();
    return package();
  }
  Status install(const ReleaseInfo&, std::string_view bytes) override {
    note("install");
    auto bundle = locate_installed_bundle(startup_command().executable);
    if (!bundle) return fail(bundle.error());
    return install_bundle_archive(*bundle, bytes);
  }

 private:
  static std::string package() {
    auto bytes = platform::read_file_bytes(env("UPDATE_HOST_ARCHIVE"));
    return bytes ? std::move(bytes).value() : std::string();
  }
};

std::string last_update_state(const HeadlessApp& app, const char* key) {
  auto events = app.events_named("update-state");
  if (events.empty()) return "";
  const json::Value value = events.back().value();
  const json::Value* found = value.find(key);
  return found && found->is_string() ? found->as_string() : "";
}

// Drives the main queue until the status is `kind`; false after 30 s.
bool reach(HeadlessApp& app, const std::string& kind) {
  return app.run_until([&] { return last_update_state(app, "kind") == kind; },
                       std::chrono::seconds(30));
}

void write_info_plist(const fs::path& path, bool with_executable) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Harbrine"));
  if (with_executable)
    plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("harbrine"));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::ofstream(path, std::ios::binary).write(xml, length);
  std::free(xml);
  plist_free(dict);
}

}  // namespace

int main(int argc, char** argv) {
  record_startup_command(argc, argv);
  note("host-pid: " + std::to_string(getpid()));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::thread_pool blocking(2);
  for (int i = 0; i < 2; ++i) std::thread([&io] { io.run(); }).detach();

  const std::string identifier(kBundleIdentifier);
  auto config_dir = platform::app_config_dir(identifier);
  auto data_dir = platform::app_data_dir(identifier);
  if (!config_dir || !data_dir) return 2;
  auto app = std::make_shared<HeadlessApp>(config_dir->string(), data_dir->string());

  auto opened = open_config_owner(identifier);
  if (!opened) {
    note("owner: " + opened.error().message);
    return 2;
  }
  std::shared_ptr<ConfigOwner> owner(std::move(opened).value());
  Diagnostics journal = start_diagnostics(*data_dir / "diagnostics-v1", "0.1.8");
  auto manager = ProcessManager::create(io.get_executor(), &blocking);
  manager->set_diagnostics(journal);
  auto updater = std::make_shared<ReleaseUpdater>([]() -> Result<std::shared_ptr<UpdateFacility>> {
    if (!env("UPDATE_HOST_ENDPOINT").empty()) {
      ReleaseSettings settings;
      settings.endpoint = env("UPDATE_HOST_ENDPOINT");
      settings.public_key = env("UPDATE_HOST_KEY");
      settings.ca_file = env("UPDATE_HOST_CA_FILE");
      settings.current_version = "0.1.8";
      return make_release_facility(settings);
    }
    return std::shared_ptr<UpdateFacility>(std::make_shared<HostFacility>());
  });
  app->manage(manager);
  app->manage(std::make_shared<Diagnostics>(journal));
  app->manage(owner);
  app->manage<Updater>(updater);
  // As the application's exit run event and its pre-exec hook do.
  app->set_exit_sequence([manager, journal] {
    stop_all_processes(manager);
    (void)request_diagnostics(journal, ShutdownCommand{}, kShutdownDeadline);
    note("exit-sequence");
  });
  app->add_pre_exec_hook([owner] { owner->release_lock(); });

  if (!updater->start_update_check(app, UpdateCheckOrigin::Manual) || !reach(*app, "available"))
    return 4;
  if (env("UPDATE_HOST_MODE") == "refused") {
    if (!updater->install_update(app) || !reach(*app, "error") ||
        last_update_state(*app, "stage") != "verify")
      return 5;
    note("verify-error");
    Status finished =
        updater->finish_pending_update(app, "update-1", FinishMode::Manual, std::nullopt);
    note("finish-refused: " + (finished ? std::string("no") : finished.error()));
    (void)request_diagnostics(journal, ShutdownCommand{}, kShutdownDeadline);
    // The runtime's threads still run on `io`: end without destroying it
    // under them.
    _exit(0);
  }
  if (!updater->install_update(app) || !reach(*app, "ready")) return 5;
  const bool macos = env("UPDATE_HOST_MODE") == "macos";
  const fs::path info = startup_command().executable.parent_path().parent_path() / "Info.plist";
  if (macos) write_info_plist(info, false);
  if (!updater->finish_pending_update(app, "update-1", FinishMode::Manual, std::nullopt)) return 6;
  if (macos) {
    if (!reach(*app, "error") || last_update_state(*app, "stage") != "restart") return 7;
    note("restart-error");
    write_info_plist(info, true);
    if (!updater->restart_for_update(app)) return 8;
  }
  // The install task ends in exit_into, whose exec runs from this queue.
  app->run_until([] { return false; }, std::chrono::seconds(60));
  note("last state: " + last_update_state(*app, "kind") + " " + last_update_state(*app, "stage"));
  return 3;
}
