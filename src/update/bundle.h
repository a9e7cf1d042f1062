// The install folder and its replacement by an update.
//
// The bundle is the folder that holds the running `harbrine`, `harbrine-mcp`
// and `bundle.json` ({"identifier": "com.norvate.harbrine", "executable":
// "harbrine"}). Only such a folder is ever replaced: a build tree or ~/bin has
// no bundle.json, and an update there is refused.
//
// An update package is a tar.gz with one top folder that is such a bundle,
// holding only regular files and folders. It is unpacked beside the install
// folder, checked, and swapped in with one exchange of the two names, so the
// install path stays (AI clients' bridge paths keep working) and the folder
// changes only by a completed swap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine {

inline constexpr std::string_view kBundleIdentifier = "com.norvate.harbrine";
inline constexpr std::string_view kBundleManifest = "bundle.json";
inline constexpr std::string_view kBridgeProgram = "harbrine-mcp";
// What an archive may unpack to, all files together.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;

struct InstalledBundle {
  std::filesystem::path folder;  // absolute
  std::string identifier;
  std::string executable;  // the program's name inside the folder
};

// The bundle that holds `executable` (the start-up path): its folder, when
// that holds our bundle.json naming this program. Errors start "install:".
Result<InstalledBundle> locate_installed_bundle(const std::filesystem::path& executable);

// Replaces the bundle's folder by the one top folder of the tar.gz `archive`.
// Nothing but a completed exchange changes the installed folder; the staging
// folder is removed on every failure. Errors start "install:".
Status install_bundle_archive(const InstalledBundle& bundle, std::string_view archive,
                              uint64_t max_unpacked = kMaxUnpackedBytes);

}  // namespace harbrine
