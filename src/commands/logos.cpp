#include "commands/logos.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "core/base64.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"

namespace harbrine {

namespace {

struct LogoFormat {
  std::string_view ext;
  std::string_view mime;
};

// A picked image is read whole into memory and shown as a data URL.
constexpr uint64_t kMaxLogoBytes = uint64_t{16} << 20;

// The order is the refusal text's.
constexpr std::array<LogoFormat, 6> kLogoFormats = {{{"png", "image/png"},
                                                     {"jpg", "image/jpeg"},
                                                     {"jpeg", "image/jpeg"},
                                                     {"gif", "image/gif"},
                                                     {"webp", "image/webp"},
                                                     {"svg", "image/svg+xml"}}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text after the name's last ".", unless that dot is the first
// character, the name is "..", or what follows is empty or not UTF-8.
std::optional<std::string> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

// The last component, trailing separators ignored.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_regular_file(std::string_view path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string logo_name(std::string_view project_id, std::string_view ext) {
  std::string name = "logo-";
  name.append(project_id).append(".").append(ext);
  return name;
}

std::string extension_list() {
  std::string out;
  for (const LogoFormat& f : kLogoFormats) {
    if (!out.empty()) out += ", ";
    out += f.ext;
  }
  return out;
}

std::string format_cannot_read_logo(const std::string& error) {
  return "cannot read logo: " + error;
}

}  // namespace

std::optional<std::string_view> logo_mime_type(std::string_view ext) {
  for (const LogoFormat& f : kLogoFormats) {
    if (f.ext == ext) return f.mime;
  }
  return std::nullopt;
}

Result<std::string> store_project_logo(const AppHandle& app, std::string_view project_id,
                                       std::string_view source_path) {
  const std::optional<std::string> ext = extension_of(last_component(source_path));
  if (!ext || !logo_mime_type(*ext)) return fail("a logo must be one of: " + extension_list());
  if (!is_regular_file(source_path)) return fail("no such file: " + std::string(source_path));

  Result<std::string> dir = app.app_config_dir();
  if (!dir) return fail("cannot resolve app config dir: " + dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("cannot create config dir: " + os_error_text(ec.value()));

  // The id becomes part of a file name: it must not lead anywhere else.
  if (project_id.find('/') != std::string_view::npos || has_nul(project_id)) {
    return fail("a project id cannot name a logo file: " + std::string(project_id));
  }
  const std::filesystem::path folder(*dir);
  for (const LogoFormat& f : kLogoFormats) {
    if (f.ext == *ext) continue;
    std::filesystem::remove(folder / logo_name(project_id, f.ext), ec);
  }
  const std::string name = logo_name(project_id, *ext);
  // The picked file may have been swapped for a FIFO or a device since it
  // was looked at: read without blocking, a regular file only.
  Result<std::string> bytes = platform::read_regular_file(std::string(source_path), kMaxLogoBytes);
  if (!bytes) return fail("cannot copy logo: " + bytes.error());
  auto written = platform::atomic_write_file(folder / name, *bytes, {}, 0644);
  // Only a folder sync that failed after the rename leaves the logo in place.
  if (!written && written.error().stage != platform::AtomicWriteFailure::Stage::FolderNotSynced)
    return fail("cannot copy logo: " + written.error().detail);
  return name;
}

Result<std::optional<std::string>> read_project_logo(const AppHandle& app,
                                                     std::string_view file_name) {
  auto refuse = [&] { return fail("not a logo file name: " + std::string(file_name)); };
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string_view::npos || has_nul(file_name)) {
    return refuse();
  }
  const std::optional<std::string> ext = extension_of(file_name);
  if (!ext) return refuse();
  const std::optional<std::string_view> mime = logo_mime_type(*ext);
  if (!mime) return refuse();

  Result<std::string> dir = app.app_config_dir();
  if (!dir) return fail("cannot resolve app config dir: " + dir.error());
  const std::string path = (std::filesystem::path(*dir) / std::string(file_name)).string();
  if (!is_regular_file(path)) return std::optional<std::string>{};
  Result<std::string> bytes = platform::read_regular_file(path, kMaxLogoBytes);
  if (!bytes) return fail(format_cannot_read_logo(bytes.error()));
  std::string url = "data:";
  url.append(*mime).append(";base64,").append(base64_encode(*bytes));
  return std::optional<std::string>{std::move(url)};
}

}  // namespace harbrine
