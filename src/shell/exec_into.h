// The last steps of a relaunch, shared by every AppHandle: what lies between
// the exit sequence and the new program image in this same process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace harbrine {

// Every child of this process, of any of its threads (read from
// /proc/self/task/*/children): SIGTERM, up to `grace` for them to end,
// SIGKILL for the rest, then all reaped. The new image would reap only the
// children it starts itself.
void end_remaining_children(std::chrono::milliseconds grace);

// On the main thread, after the main loop: runs `hooks`, flushes stdio, ends
// the remaining children, marks every descriptor above 2 close-on-exec,
// empties the signal mask, sets every disposition to its default, then
// execv(target, {target, args...}). If the exec fails: "harbrine: relaunch
// failed: {error}" on standard error and _exit(1).
[[noreturn]] void exec_into(const std::filesystem::path& target,
                            const std::vector<std::string>& args,
                            const std::vector<std::function<void()>>& hooks);

}  // namespace harbrine
