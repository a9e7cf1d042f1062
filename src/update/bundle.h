// The install folder and its replacement by an update.
//
// The bundle is the folder that holds the running `harbrine`, `harbrine-mcp`
// and `bundle.json` ({"identifier": "com.norvate.harbrine", "executable":
// "harbrine"}). Only such a folder is ever replaced: a build tree or ~/bin has
// no bundle.json, and an update there is refused.
//
// An update package is a tar.gz with one top folder that is such a bundle,
// holding only regular files and folders; its bundle.json also names the
// release ("version") and the manifest's package key ("platform"). It is unpacked beside the
// install folder, checked, and swapped in with one exchange of the two names, so the install path
// stays (AI clients' bridge paths keep working) and the folder changes only by a completed swap.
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

// What a package must prove before it is offered: the manifest announced
// it, it is newer than what runs, and it is for this platform.
struct PackageExpectation {
  std::string version;          // the manifest's: equal SemVer precedence
  std::string running_version;  // strictly below the package's
  std::string platform;         // the manifest's package key
};

// Reads the package's bundle.json and program from the tar.gz in memory:
// the version and platform it names, and a program (the one bundle.json
// names, at the top of the bundle) that its owner may execute, built for
// our ELF class and machine. Errors start "verify:".
Status verify_bundle_package(std::string_view package, const PackageExpectation& expected);

// Replaces the bundle's folder by the one top folder of the tar.gz `archive`.
// Nothing but a completed exchange changes the installed folder; the staging
// folder is removed on every failure. Errors start "install:".
Status install_bundle_archive(const InstalledBundle& bundle, std::string_view archive,
                              uint64_t max_unpacked = kMaxUnpackedBytes);

}  // namespace harbrine
