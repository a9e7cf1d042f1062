// The texts of the desktop notifications.
#pragma once

#include <string>
#include <vector>

#include "runtime/process_manager.h"

namespace harbrine {

struct NoticeText {
  std::string title;
  std::string body;
};

NoticeText crash_notice_text(const std::vector<PendingCrash>& crashes);
// On Linux the notice says "system tray" where the Mac says "menu bar".
NoticeText menu_bar_notice_text(size_t running);

}  // namespace harbrine
