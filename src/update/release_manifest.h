// The release manifest and version precedence.
//
// The manifest is small JSON:
//   {"version": "1.2.3", "packages": {"linux-x86_64": {"url", "size", "signature"}}}
// Unknown members are ignored; everything the flow relies on is checked
// here, so a bad manifest is a failed check and never a bad download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/facility.h"

namespace harbrine {

inline constexpr size_t kMaxManifestBytes = 64 * 1024;
inline constexpr uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

// This build's entry in "packages".
std::string_view release_platform();

// The entry of `platform`, or an error naming what is wrong.
Result<ReleaseInfo> read_release_manifest(std::string_view text,
                                          std::string_view platform = release_platform());

// A SemVer 2.0 version: build metadata is kept out, since it has no
// precedence.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
};
Result<SemVer> parse_semver(std::string_view text);
// <0, 0 or >0 by SemVer precedence.
int compare_semver(const SemVer& a, const SemVer& b);

// The release if it is strictly newer than `current`; an error when either
// version is not SemVer.
Result<std::optional<ReleaseInfo>> newer_release(ReleaseInfo release, std::string_view current);

}  // namespace harbrine
