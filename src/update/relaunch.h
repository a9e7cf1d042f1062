// Relaunching into the installed update: the start-up command, read once at
// start (after the swap /proc/self/exe names the old, removed tree), and the
// target the process executes.
#pragma once

#include <plist/plist.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace harbrine {

struct StartupCommand {
  std::filesystem::path executable;  // empty when it could not be read
  std::vector<std::string> args;     // argv[1..]
};

// Called once by main, before any thread starts.
void record_startup_command(int argc, char** argv);
const StartupCommand& startup_command();

// The value under `key` in the top-level dictionary of `plist`, if any (an
// exact, case-sensitive match); none when the top level is no dictionary.
plist_t plist_string(plist_t plist, std::string_view key);

// What to execute in place of `executable`: in a folder named "MacOS" the
// program that the bundle's Info.plist names (CFBundleExecutable), else the
// path itself; either way a regular file we may execute, built for our ELF
// class and machine. Errors start "restart:".
Result<std::filesystem::path> relaunch_target(const std::filesystem::path& executable);

}  // namespace harbrine
