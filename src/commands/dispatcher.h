// The command surface's dispatcher: the 62 commands the page may invoke,
// each recognised by its exact name, its arguments read in the table's order
// (the first failure rejects, and the body does not run), and answered
// exactly once through its CommandReply.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"

namespace harbrine {

// The dispatcher for `handle` (held weakly, so the application may keep it): bodies reach
// the managed state through it. Unknown names are rejected with
// command_not_found.
CommandDispatcher make_command_dispatcher(std::shared_ptr<AppHandle> handle);

// Every command name, in the table's order.
std::span<const std::string_view> command_names();

}  // namespace harbrine
