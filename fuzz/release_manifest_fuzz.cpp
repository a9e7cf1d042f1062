// The release manifest comes from the network: whatever the reader accepts
// must be something the download can use (an https url, a size within its
// bounds, a signature), and its version either fails SemVer or orders
// consistently against the running one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = read_release_manifest(text, "linux-x86_64");
  if (release) {
    const ReleaseInfo& r = release.value();
    std::string scheme = r.url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "https://" || r.url.size() <= 8) __builtin_trap();
    if (r.size == 0 || r.size > kMaxPackageBytes || r.signature.empty()) __builtin_trap();
  }
  if (text.size() > kMaxManifestBytes && release) __builtin_trap();
  auto version = parse_semver(text);
  auto running = parse_semver("0.1.8");
  if (version && running) {
    const int a = compare_semver(version.value(), running.value());
    const int b = compare_semver(running.value(), version.value());
    if (a != -b || compare_semver(version.value(), version.value()) != 0) __builtin_trap();
  }
  return 0;
}
