// A second launch hands over to the running instance: the store's lock has
// refused it, so it asks the instance that holds the lock, over a Unix
// socket private to the user, to show its window, passing on the launch's
// activation token, and ends. The lock stays the only authority on who runs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine {

// What lets the desktop hand the focus to a window a launch shows.
struct ActivationTokens {
  std::optional<std::string> activation_token;  // XDG_ACTIVATION_TOKEN (Wayland)
  std::optional<std::string> startup_id;        // DESKTOP_STARTUP_ID (X11)
  friend bool operator==(const ActivationTokens&, const ActivationTokens&) = default;
};

// The two variables as the environment has them now (valid UTF-8 without
// control characters, at most 1,024 bytes; anything else counts as absent).
ActivationTokens activation_tokens_from_environment();

// Where the socket of the instance that owns `config_folder` lives: the
// folder `identifier` under $XDG_RUNTIME_DIR, or, where that is unset or not
// absolute, "/tmp/{identifier}-{uid}". The socket's name comes from the
// configuration folder, so instances of other configuration folders (other
// homes, other tests) never reach each other.
struct InstanceAddress {
  std::filesystem::path folder;
  std::string name;
};
InstanceAddress instance_address(std::string_view identifier,
                                 const std::filesystem::path& config_folder);

// The running instance's side: one thread that accepts connections of
// `peer_uid` only and answers each request once the window has been shown.
class InstanceChannel {
 public:
  // Runs on the channel's thread; calls `shown` (from any thread, once)
  // when the window is shown. A request not answered in time is dropped.
  using ShowHandler = std::function<void(ActivationTokens tokens, std::function<void()> shown)>;

  // Makes the folder (0700, ours, never through a link), replaces a socket
  // left by an instance that ended without removing it, and listens.
  static Result<std::unique_ptr<InstanceChannel>> open(const InstanceAddress& address,
                                                       ShowHandler handler,
                                                       uid_t peer_uid = ::getuid());
  ~InstanceChannel();  // stop()
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // Ends the thread and drops every connection; removes the socket while it
  // is still this channel's, and the folder when nothing else is in it.
  void stop();

  struct Loop;

 private:
  explicit InstanceChannel(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

// The second launch's side: true only when the instance at `address`
// (running as `peer_uid`) answered that its window is shown within `limit`.
bool ask_running_instance(const InstanceAddress& address, const ActivationTokens& tokens,
                          std::chrono::milliseconds limit = std::chrono::seconds(2),
                          uid_t peer_uid = ::getuid());

}  // namespace harbrine
