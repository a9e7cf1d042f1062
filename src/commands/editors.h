// Editors and the file manager: which known editors the login shell finds,
// opening a folder in the one chosen in Settings, and revealing a path.
// The shell look-ups are bounded; an editor, once started, is no child of
// ours and is never waited for.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/app_handle.h"

namespace harbrine {

struct InstalledEditor {
  std::string_view command;
  std::string_view name;
};

// The known editors in reply order. Names that on Linux belong to other
// programs (xed, nova, mate, bbedit) are left out.
std::span<const InstalledEditor> known_editors();

inline constexpr std::chrono::milliseconds kInstalledEditorsLimit{5000};
inline constexpr std::chrono::milliseconds kEditorLookupLimit{3000};

// The rows whose command is one of the output's lines (trimmed), each once,
// in table order.
std::vector<InstalledEditor> match_installed_editors(std::string_view output);
// Asks the login shell; every failure, the time limit included, is [].
std::vector<InstalledEditor> list_installed_editors(
    std::chrono::milliseconds limit = kInstalledEditorsLimit);
json::Value installed_editors_to_value(const std::vector<InstalledEditor>& editors);

// Looks `editor` up in the login shell and starts what it names on `path`,
// outside our own processes: quitting and relaunching leave it running.
Status open_in_editor(std::string_view path, std::string_view editor,
                      std::chrono::milliseconds limit = kEditorLookupLimit);

// Reveals `path` through the desktop's file manager.
Status show_in_finder(AppHandle& app, std::string_view path);

}  // namespace harbrine
