// The self-updater facility behind the update flow: asking the release
// endpoint, downloading and verifying a package, installing it. Every call
// blocks (curl, the signature check, the unpacking), so the flow makes them
// from the blocking pool; tests put a scripted facility in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine {

// One release for this platform, as the manifest announced it.
struct ReleaseInfo {
  std::string version;
  std::string url;
  uint64_t size = 0;
  std::string signature;  // base64 of the detached signature file
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// Called for every received chunk, in order, with the length the server
// announced (none when it sent none).
using DownloadProgress = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;
// Called once, when the whole body is there and before it is verified.
using BodyComplete = std::function<void()>;

class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;

  // A release newer than the running version, none when up to date, or an
  // error (unreachable, not our manifest, no entry for this platform).
  virtual Result<std::optional<ReleaseInfo>> check() = 0;
  // The verified package: kept in memory, never on disk before it verifies.
  virtual Result<std::string> download(const ReleaseInfo& release, const DownloadProgress& progress,
                                       const BodyComplete& body_complete) = 0;
  // Replaces the installed bundle with the verified package.
  virtual Status install(const ReleaseInfo& release, std::string_view package) = 0;
};

// Builds the facility for one check; an error counts as a failed check.
using FacilityFactory = std::function<Result<std::shared_ptr<UpdateFacility>>()>;

}  // namespace harbrine
