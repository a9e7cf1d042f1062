// The facility of a real release: the manifest from the configured
// endpoint, the package from its url, verified against the configured key,
// installed over the bundle the application started from.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "update/facility.h"
#include "update/http_client.h"

namespace harbrine {

struct ReleaseSettings {
  std::string endpoint;    // https, path ending "/updates/latest.json"
  std::string public_key;  // the 152 base64 characters of the key file
  std::string ca_file;     // empty: the system's trust store
  std::string current_version;
  HttpLimits limits;
};

// This build's settings (from CMake); a build configured for tests takes
// HARBRINE_TEST_UPDATE_ENDPOINT, _KEY and _CA_FILE from the environment
// where they are set.
ReleaseSettings build_release_settings(std::string current_version);

// Refuses settings it could not work with (a failed check for the flow).
Result<std::shared_ptr<UpdateFacility>> make_release_facility(const ReleaseSettings& settings);

// The factory the application registers.
FacilityFactory release_facility_factory(std::string current_version);

}  // namespace harbrine
