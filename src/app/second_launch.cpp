/*
 * Ties both ends of the instance channel to the application. The running instance listens and
 * shows its main window on request; a later launch asks, and ends its process when the answer is
 * yes. The activation tokens have to be captured before the hand-over, which sends whatever was
 * stored.
 */
#include <unistd.h>

#include <cstdio>

#include "app/application.h"
#include "app/instance_channel.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"
#include "platform/dirs.h"

namespace harbrine {

namespace {

// GTK takes DESKTOP_STARTUP_ID (and XDG_ACTIVATION_TOKEN) out of the
// environment when it opens the display: read before.
ActivationTokens g_launch_tokens;

// Both sides take their address from here, which is what lets them meet.
std::optional<InstanceAddress> address_of(gtk::GtkApp& app) {
  auto folder = platform::app_config_dir(app.settings().identifier);
  if (!folder) return std::nullopt;
  return instance_address(app.settings().identifier, folder.value());
}

}  // namespace

void capture_launch_activation() { g_launch_tokens = activation_tokens_from_environment(); }

void listen_for_later_launches(gtk::GtkApp& app) {
  auto address = address_of(app);
  if (!address) return;
  // The application will own the channel, and the channel its handler; a strong pointer here would
  // keep both alive for good.
  std::weak_ptr<gtk::GtkApp> weak = app.shared_from_this();
  auto channel =
      InstanceChannel::open(*address, [weak](ActivationTokens tokens, std::function<void()> shown) {
        auto strong = weak.lock();
        if (!strong) return;
        strong->post_main([strong, tokens = std::move(tokens), shown = std::move(shown)] {
          strong->use_activation_tokens(tokens.activation_token, tokens.startup_id);
          show_main_window(*strong);
          // Called last, so the asking launch ends only after the window was shown.
          shown();
        });
      });
  if (!channel) {
    std::fprintf(stderr, "harbrine: a second launch cannot reach this instance: %s\n",
                 channel.error().c_str());
    return;
  }
  app.manage(std::shared_ptr<InstanceChannel>(std::move(channel).value()));
}

void hand_over_to_running_instance(gtk::GtkApp& app) {
  auto address = address_of(app);
  if (!address || !ask_running_instance(*address, g_launch_tokens)) return;
  // The running instance shows its window: this launch has done its job.
  if (auto diagnostics = app.try_state<Diagnostics>())
    (void)request_diagnostics(*diagnostics, ShutdownCommand{}, kShutdownDeadline);
  // _exit does not flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace harbrine
