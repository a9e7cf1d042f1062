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
// On Linux the notice says "system tray" where the Mac says "menu bar"; when
// no tray shows the icon, the window stays in the task bar and the notice
// says how to quit from it.
NoticeText menu_bar_notice_text(size_t running, bool in_tray);
// At start, when config.json was set aside as `file_name`.
NoticeText config_set_aside_notice_text(const std::string& file_name);

}  // namespace harbrine
