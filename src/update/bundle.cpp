#include "update/bundle.h"

namespace harbrine {

Result<InstalledBundle> locate_installed_bundle(const std::filesystem::path& executable) {
  return fail("install: " + executable.parent_path().string() + " is not an installed bundle");
}

Status install_bundle_archive(const InstalledBundle& bundle, std::string_view, uint64_t) {
  return fail("install: cannot replace " + bundle.folder.string() + " yet");
}

}  // namespace harbrine
