/*
 * Joins the manifest, download, signature and bundle steps into the three calls of the update
 * flow. The factory gathers fresh settings each time it is called, and make_release_facility
 * validates them before a ReleaseFacility exists. After that check yields a release, download
 * returns its verified bytes, and install puts them over the bundle recorded at start-up.
 */
#include "update/release_facility.h"

#include <algorithm>
#include <cstdlib>

#include "update/bundle.h"
#include "update/relaunch.h"
#include "update/release_manifest.h"
#include "update/signature.h"

namespace harbrine {

namespace {

#ifndef HARBRINE_UPDATE_ENDPOINT
#error "HARBRINE_UPDATE_ENDPOINT comes from CMake"
#endif

constexpr std::string_view kManifestPath = "/updates/latest.json";

// Tests only the length and the alphabet; nothing is decoded here.
bool is_base64_key(std::string_view key) {
  return key.size() == 152 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
         });
}

class ReleaseFacility final : public UpdateFacility {
 public:
  explicit ReleaseFacility(ReleaseSettings settings) : settings_(std::move(settings)) {
    // The parameter has been moved from by now, so the body reads settings_.
    http_.ca_file = settings_.ca_file;
    http_.limits = settings_.limits;
    http_.user_agent =
        "harbrine/" + settings_.current_version + " (" + std::string(release_platform()) + ")";
  }

  Result<std::optional<ReleaseInfo>> check() override {
    // fetch_manifest already prefixes its errors with "check:", so they pass unchanged, while the
    // later steps get the prefix here.
    auto text = fetch_manifest(settings_.endpoint, http_);
    if (!text) return fail(text.error());
    auto release = read_release_manifest(text.value());
    if (!release) return fail("check: " + release.error());
    auto newer = newer_release(std::move(release).value(), settings_.current_version);
    if (!newer) return fail("check: " + newer.error());
    return newer;
  }

  Result<std::string> download(const ReleaseInfo& release, const DownloadProgress& progress,
                               const BodyComplete& body_complete) override {
    auto bytes = fetch_package(release.url, release.size, http_, progress);
    if (!bytes) return fail(bytes.error());
    if (body_complete) body_complete();
    // The signature is checked first, so the archive is not read before that has passed.
    if (auto verified =
            verify_release_signature(settings_.public_key, release.signature, bytes.value());
        !verified)
      return fail(verified.error());
    // Signed is not enough: an older signed package served under a higher
    // number, or one that could never run here, is refused before it is
    // offered, while the installed tree is still whole.
    if (Status fits = verify_bundle_package(
            bytes.value(),
            {release.version, settings_.current_version, std::string(release_platform())});
        !fits)
      return fail(fits.error());
    return bytes;
  }

  // Only the bundle this process started from, and only when it is ours.
  Status install(const ReleaseInfo&, std::string_view package) override {
    // Expects the bytes that download returned, since this method does not repeat the signature
    // check. The recorded path is used because /proc/self/exe no longer names the install folder
    // after a swap.
    auto bundle = locate_installed_bundle(startup_command().executable);
    if (!bundle) return fail(bundle.error());
    return install_bundle_archive(bundle.value(), package);
  }

 private:
  ReleaseSettings settings_;
  HttpOptions http_;
};

}  // namespace

ReleaseSettings build_release_settings(std::string current_version) {
  ReleaseSettings s;
  s.endpoint = HARBRINE_UPDATE_ENDPOINT;
  s.public_key = HARBRINE_UPDATE_PUBLIC_KEY;
  s.ca_file = HARBRINE_UPDATE_CA_FILE;
  s.current_version = std::move(current_version);
#ifdef HARBRINE_TEST_UPDATE_OVERRIDES
  // A variable that is set but empty still replaces the built-in value.
  if (const char* v = std::getenv("HARBRINE_TEST_UPDATE_ENDPOINT")) s.endpoint = v;
  if (const char* v = std::getenv("HARBRINE_TEST_UPDATE_KEY")) s.public_key = v;
  if (const char* v = std::getenv("HARBRINE_TEST_UPDATE_CA_FILE")) s.ca_file = v;
#endif
  return s;
}

Result<std::shared_ptr<UpdateFacility>> make_release_facility(const ReleaseSettings& settings) {
  const std::string& e = settings.endpoint;
  if (e.rfind("https://", 0) != 0 || e.size() <= kManifestPath.size() + 8 ||
      e.compare(e.size() - kManifestPath.size(), kManifestPath.size(), kManifestPath) != 0)
    return fail("check: the endpoint is not an https url ending \"/updates/latest.json\"");
  if (!is_base64_key(settings.public_key))
    return fail("check: the public key is not 152 base64 characters");
  // The parsed value is dropped; this only makes an unreadable version fail before any request is
  // sent.
  if (auto v = parse_semver(settings.current_version); !v) return fail("check: " + v.error());
  return std::shared_ptr<UpdateFacility>(std::make_shared<ReleaseFacility>(settings));
}

FacilityFactory release_facility_factory(std::string current_version) {
  // The version is captured by value, so the factory can outlive its creator and be called
  // repeatedly.
  return [version = std::move(current_version)] {
    return make_release_facility(build_release_settings(version));
  };
}

}  // namespace harbrine
