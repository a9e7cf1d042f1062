// The private folder that holds the listener's socket: "hbm-" and six random
// letters or digits, mode 0700, in a shared base such as /tmp. Its owner
// holds an exclusive flock on it from the moment it is made until it is
// removed, so that a folder a killed instance left behind can be told from
// one in use, and removed before the next bind.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace harbrine::mcp {

inline constexpr std::string_view kSocketFolderPrefix = "hbm-";
inline constexpr size_t kSocketFolderRandomLength = 6;

struct SocketFolder {
  std::string path;
  platform::UniqueFd lock;  // the folder itself, flocked
};

// A new folder in `base` (already a real path), locked. Fails only when no
// name is free or the folder cannot be made or locked.
Result<SocketFolder> make_socket_folder(const std::string& base);

// Removes the folders in `base` that a dead instance of this user left: of
// our naming, a real folder (never a link), this user's, mode 0700, not
// changed for `min_age`, holding nothing but the socket entry "s", and
// whose lock is free. Anything else is left as it is. Returns how many went.
size_t remove_stale_socket_folders(const std::string& base,
                                   std::chrono::seconds min_age = std::chrono::seconds(10));

}  // namespace harbrine::mcp
