// The tray: its model (state per service, the two project lists, the menu's
// signature), the bitmap, and the AppIndicator with its GtkMenu.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "runtime/records.h"

namespace harbrine {

class AppHandle;

enum class TrayState : uint8_t { Crashed = 0, Starting = 1, Running = 2, Idle = 3 };
std::string_view tray_state_word(TrayState state);
TrayState tray_state_of(const ServiceStatus* status);

struct TrayService {
  std::string id;
  std::string name;
  TrayState state = TrayState::Idle;
};

struct TrayProject {
  std::string name;
  std::vector<TrayService> services;
};

struct TrayLists {
  std::vector<TrayProject> a;
  std::vector<TrayProject> b;
};

// Projects with services, in configuration order; split by state from 13
// services on.
TrayLists build_tray_lists(const AppConfig& config,
                           const std::map<std::string, ServiceStatus>& statuses);
std::string tray_menu_signature(const TrayLists& lists);

struct TrayCounts {
  uint32_t running = 0;
  uint32_t crashed = 0;
  friend bool operator==(const TrayCounts&, const TrayCounts&) = default;
};
TrayCounts tray_counts(const TrayLists& lists);

struct TrayBitmap {
  uint32_t width = 0;
  static constexpr uint32_t kHeight = 44;
  std::vector<uint8_t> rgba;  // width × 44 × 4, rows top to bottom
};
TrayBitmap render_tray_icon(uint32_t running, uint32_t crashed);

// What a menu item id asks for.
enum class TrayMenuAction : uint8_t { Start = 0, Stop = 1, Restart = 2 };
struct TrayItemRequest {
  enum class Kind { Open, Quit, Service, None } kind = Kind::None;
  TrayMenuAction action = TrayMenuAction::Start;
  std::string service_id;
};
TrayItemRequest parse_tray_item_id(std::string_view id);

}  // namespace harbrine
