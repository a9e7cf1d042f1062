// Revealing a path in the desktop's file manager: its ShowItems over the
// session bus, or, where no file manager is there to answer, the path's
// folder opened with the desktop's default handler, started outside our
// own processes (quitting and relaunching leave it running).
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace harbrine::gtk {

inline constexpr std::chrono::milliseconds kRevealLimit{5000};

// Blocks until the file manager has answered or the handler has started,
// at most about `limit`: off the main thread. The error is the file
// manager's own text, or why nothing could be opened.
Status reveal_in_file_manager(const std::string& path,
                              std::chrono::milliseconds limit = kRevealLimit);

}  // namespace harbrine::gtk
