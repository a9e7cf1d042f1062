// The configuration commands: the stored document read whole or as a
// snapshot, the page's save under its expected epoch and revision, and the
// development-only capture surface.
#pragma once

#include <optional>
#include <string>

#include "config/app_config.h"
#include "core/result.h"

namespace harbrine {

class AppHandle;

// The load_config reply (with menu_bar_notice_sent), or the read's text.
Result<std::string> load_config_command(AppHandle& app);
// The ConfigSnapshot reply.
Result<std::string> load_config_snapshot_command(AppHandle& app);

struct SaveRequest {
  AppConfig config;
  std::string store_epoch;
  std::string expected_revision;
  std::string ui_write_id;
};

// {config, revision, store_epoch, ui_write_id}, or the rejection's word.
// "config-changed" is published before this returns, also when the outcome
// is unknown.
Result<std::string> save_config_snapshot_command(AppHandle& app, SaveRequest request);

// The capture surface's text; nullopt for null.
Result<std::optional<std::string>> site_capture_surface_command(AppHandle& app);

}  // namespace harbrine
