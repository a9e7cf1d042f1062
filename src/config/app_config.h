// The configuration document: projects, services, display preferences, the
// last project and the menu-bar notice flag.
//
// It is written in three forms:
//   config.json      pretty, two-space indent, keys in byte order, no final
//                    line break; text_scale widened to double (1.1 as
//                    1.100000023841858); carries _harbrine_native
//   load_config      compact, declaration order; text_scale in its shortest
//                    single-precision form (1.1)
//   snapshot config  compact, keys in byte order, widened; without
//                    menu_bar_notice_sent
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/project.h"
#include "config/service.h"
#include "core/json.h"
#include "core/result.h"

namespace harbrine {

enum class Flavour : uint8_t { System, Light, Dark };
enum class Language : uint8_t { En, Th };
enum class ProjectView : uint8_t { Tiles, List };

const char* wire_word(Flavour f);
const char* wire_word(Language l);
const char* wire_word(ProjectView v);

struct DisplayPrefs {
  float text_scale = 1.0f;
  Flavour flavour = Flavour::System;
  Language language = Language::En;
  std::optional<json::Value> check_view;  // null reads as absent
  ProjectView project_view = ProjectView::Tiles;
  std::string editor;
  friend bool operator==(const DisplayPrefs&, const DisplayPrefs&) = default;
};

struct AppConfig {
  std::vector<Project> projects;  // also read under "groups"
  std::vector<Service> services;
  DisplayPrefs display;
  std::optional<std::string> last_project_id;
  bool menu_bar_notice_sent = false;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The reading rules of the document (a command argument or the file's value
// without _harbrine_native). The first error ends the reading.
Result<AppConfig> read_app_config(const json::Value& v);
Result<DisplayPrefs> deserialize_display_prefs(const json::Value& v);

// The document body as a tree; fails only for a text_scale that is not finite
// (which the reader never lets in).
Result<json::Value> app_config_to_value(const AppConfig& config);

// The load_config reply.
std::string serialize_app_config(const AppConfig& config);

// Streams the body's members in byte order of keys into an object the caller
// has opened (so the caller can add _harbrine_native first). Without the
// menu flag for the snapshot form. Fails like app_config_to_value.
Status write_app_config_members(json::Writer& w, const AppConfig& config,
                                bool with_menu_bar_notice);

}  // namespace harbrine
