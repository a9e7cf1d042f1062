/*
 * Words the desktop notifications and decides when two of them are sent. The crash task turns the
 * manager's pending crashes into one notice unless the window has the focus. The still-running
 * notice counts the services, commits a flag to the configuration and only then notifies, so that
 * one configuration gets it once.
 */
#include <atomic>
#include <cstdio>
#include <string>

#include "app/application.h"
#include "app/notice_texts.h"
#include "config/config_owner.h"
#include "mcp/service.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"

namespace harbrine {

NoticeText crash_notice_text(const std::vector<PendingCrash>& crashes) {
  // An exit code, when there is one, goes into the item, as in "api (exit 1)"; without one the
  // process counts as ended by a signal.
  auto item = [](const PendingCrash& c) {
    return c.exit_code ? c.service_name + " (exit " + std::to_string(*c.exit_code) + ")"
                       : c.service_name + " (signal)";
  };
  if (crashes.size() == 1) {
    const PendingCrash& c = crashes.front();
    return {c.service_name + " crashed", c.exit_code
                                             ? "Exited with code " + std::to_string(*c.exit_code)
                                             : "Terminated by signal"};
  }
  std::string joined;
  // Names at most four services and counts the rest: six crashes give four items followed by ",
  // and 2 more", under the title "6 services crashed".
  for (size_t i = 0; i < crashes.size() && i < 4; ++i) joined += (i ? ", " : "") + item(crashes[i]);
  std::string body = crashes.size() > 4
                         ? joined + ", and " + std::to_string(crashes.size() - 4) + " more"
                         : joined;
  return {std::to_string(crashes.size()) + " services crashed", body};
}

NoticeText menu_bar_notice_text(size_t running, bool in_tray) {
  const std::string count = std::to_string(running);
  // Without a tray icon there is no menu to quit from, so the text points to the keyboard shortcut
  // and the title leaves the tray out.
  if (!in_tray)
    return {"Harbrine is still running",
            running == 1
                ? "1 service is still running. Press Ctrl+Q in the Harbrine window to stop "
                  "it."
                : count +
                      " services are still running. Press Ctrl+Q in the Harbrine "
                      "window to stop them."};
  const std::string where = "system tray";
  return {"Harbrine is still running in the " + where,
          running == 1
              ? "1 service is still running. Quit Harbrine from the " + where + " to stop it."
              : count + " services are still running. Quit Harbrine from the " + where +
                    " to stop them."};
}

NoticeText config_set_aside_notice_text(const std::string& file_name) {
  return {"Harbrine could not read its settings",
          "config.json was set aside as " + file_name +
              "; a new configuration was started. Your projects are in that file."};
}

void crash_notification_task(const std::shared_ptr<AppHandle>& app) {
  ManagerPtr manager = app->try_state<ProcessManager>();
  if (!manager) return;
  std::vector<PendingCrash> crashes = manager->take_pending_crashes();
  // An empty list has to stop here: crash_notice_text would word it as "0 services crashed".
  if (crashes.empty()) return;
  // Someone looking at the window sees the crash there.
  auto window = app->main_window();
  // An unknown focus state counts as not focused, so in doubt the notice is sent.
  if (window && window->focused.value_or(false)) return;
  NoticeText text = crash_notice_text(crashes);
  app->notify(std::move(text.title), std::move(text.body));
}

void show_menu_bar_notice(AppHandle& app, bool in_tray) {
  auto owner = app.try_state<ConfigOwner>();
  ManagerPtr manager = app.try_state<ProcessManager>();
  if (!owner || !manager) return;
  ConfigSnapshot snapshot = config_snapshot(*owner);
  size_t running = 0;
  // Adopted services count like running ones; every other status is left out, so a service in one
  // of those alone brings no notice.
  for (const auto& [id, status] : service_statuses(*manager))
    if (status.status == ProcessStatus::Running || status.status == ProcessStatus::Adopted)
      ++running;
  // This looks at a snapshot and only saves work; the check that decides is repeated inside the
  // commit below.
  if (running == 0 || snapshot.config->menu_bar_notice_sent) return;
  // The flag says the notice was seen: with no notification service to show
  // it, it stays false and the next close tries again.
  if (!notification_service_present()) {
    static std::atomic<bool> said{false};
    // exchange returns the earlier value, so only the first call in this process prints the
    // message, even if two arrive together.
    if (!said.exchange(true))
      std::fputs(
          "harbrine: no notification service on the session bus; the notice that services are "
          "still running waits for one\n",
          stderr);
    return;
  }
  // The permit and the gate are locals of this lambda, so both are released before the
  // notification goes out.
  Result<ConfigSnapshot> committed = [&]() -> Result<ConfigSnapshot> {
    // Refused while an update is being finalized: then nothing at all.
    auto permit = manager->admission().admit(AdmissionKind::ConfigWrite);
    if (!permit) return fail("finalizing");
    auto gate = manager->lock_operation_gate();
    // The callback refuses the change by returning a text and accepts it by returning nullopt.
    auto outcome = commit_config(*owner, std::nullopt, true,
                                 [](AppConfig& config, Native&) -> std::optional<std::string> {
                                   // The flag may have been set since the snapshot was read.
                                   // Refusing here makes the commit fail, and with it the second
                                   // notice.
                                   if (config.menu_bar_notice_sent) return "already-sent";
                                   config.menu_bar_notice_sent = true;
                                   return std::nullopt;
                                 });
    // A refused change says nothing bad about the store, so it counts as healthy like a success;
    // any other failure marks the configuration unhealthy.
    manager->admission().set_config_health(outcome.ok() ||
                                           outcome.error().code == CommitFailure::ChangeRefused);
    // The page learns of the new revision, or its next save would conflict.
    if (outcome.ok())
      mcp::emit_config_changed(app, outcome.value(), "native");
    else if (outcome.error().code == CommitFailure::OutcomeUnknown)
      mcp::emit_config_changed(app, config_snapshot(*owner), "native");
    // An unknown outcome ends here too: the page has been told, but no notice follows.
    if (!outcome) return fail(std::move(outcome).error().message);
    return std::move(outcome).value();
  }();
  if (!committed) return;
  NoticeText text = menu_bar_notice_text(running, in_tray);
  app.notify(std::move(text.title), std::move(text.body));
}

}  // namespace harbrine
