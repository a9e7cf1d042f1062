/*
 * Resolves the folders for configuration and data, and the path of the running executable. The
 * environment is read again on each call and nothing is cached. The app-specific lookups append an
 * identifier to the general folder and pass its failure on unchanged. No folder is created or
 * checked for existence, so a returned path may not exist yet.
 */
#include "platform/dirs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/os_error.h"

namespace harbrine::platform {

namespace {

// The XDG variable wins only when it is an absolute path; otherwise the
// default under $HOME applies.
Result<std::filesystem::path> base_dir(const char* xdg_variable, const char* home_suffix) {
  const char* xdg = std::getenv(xdg_variable);
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return fail("no home directory: HOME is not set");
  return std::filesystem::path(home) / home_suffix;
}

Result<std::filesystem::path> app_dir(Result<std::filesystem::path> base,
                                      std::string_view identifier) {
  if (!base) return fail(std::move(base).error());
  // The identifier must be relative: joining an absolute path with / discards the base folder.
  return *base / std::string(identifier);
}

}  // namespace

Result<std::filesystem::path> config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
  return app_dir(config_home(), identifier);
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  return app_dir(data_home(), identifier);
}

Result<std::filesystem::path> current_executable() {
  // readlink does not say how long the target is, so grow until it fits.
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail("could not read /proc/self/exe: " + last_os_error());
    // readlink cuts a long target without an error, so a completely full buffer counts as possibly
    // cut: 256 bytes returned into 256 means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
    }
    if (buf.size() >= (size_t{1} << 20)) return fail("could not read /proc/self/exe: too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace harbrine::platform
