/*
 * Remembers how the process was started and works out which file a restart should execute; it
 * executes nothing itself. The start-up command is stored in one global that later callers read by
 * reference. relaunch_target takes a path, goes through the bundle's Info.plist when the folder
 * calls for it, and puts the resulting file through the same checks in either case.
 */
#include "update/relaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/os_error.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "update/program_check.h"

namespace harbrine {

namespace {

// No lock guards this, so it must be filled before other threads can read it.
StartupCommand g_startup;

Err<std::string> restart_error(std::string what) { return fail("restart: " + std::move(what)); }

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The program that a "MacOS" folder's Info.plist names, one path component.
Result<std::filesystem::path> bundle_executable(const std::filesystem::path& macos) {
  // Info.plist lies beside the folder, not in it: /a/Contents/MacOS leads to
  // /a/Contents/Info.plist.
  const std::filesystem::path info = macos.parent_path() / "Info.plist";
  auto bytes = platform::read_file_bytes(info.string());
  if (!bytes) return restart_error("cannot read " + info.string() + ": " + bytes.error());
  // The 16 MiB limit also keeps the size within the 32 bits that plist_from_memory takes.
  if (bytes->empty() || bytes->size() > (uint64_t{16} << 20))
    return restart_error(info.string() + " is not a property list");
  plist_t parsed = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &parsed);
  PlistPtr plist(parsed);
  if (!plist) return restart_error(info.string() + " is not a property list");
  if (plist_get_node_type(plist.get()) != PLIST_DICT)
    return restart_error(info.string() + " is not a dictionary");
  // The node belongs to plist and is freed with it, so name below takes a copy.
  plist_t value = plist_string(plist.get(), "CFBundleExecutable");
  if (value == nullptr) return restart_error(info.string() + " names no CFBundleExecutable");
  if (plist_get_node_type(value) != PLIST_STRING)
    return restart_error("CFBundleExecutable is not a string");
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  // Built with the length, so a NUL inside the text stays visible to the check below instead of
  // cutting the name short.
  const std::string name(text != nullptr ? text : "", text != nullptr ? length : 0);
  // Joining an absolute name would replace the folder altogether, and ".." would leave it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return restart_error("CFBundleExecutable is not one path component");
  return macos / name;
}

// A regular file that we may execute, with our ELF class, byte order and
// machine.
Status check_executable(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return restart_error(target.string() + ": " + last_os_error());
  if (!S_ISREG(st.st_mode)) return restart_error(target.string() + " is not a regular file");
  // AT_EACCESS asks for the effective user and group, which are what an exec is judged by.
  if (::faccessat(AT_FDCWD, target.c_str(), X_OK, AT_EACCESS) != 0)
    return restart_error(target.string() + " is not executable: " + last_os_error());
  platform::UniqueFd fd(platform::open_file(target.c_str(), O_RDONLY));
  if (!fd) return restart_error(target.string() + ": " + last_os_error());
  char header[kProgramHeaderBytes] = {};
  size_t got = 0;
  // A read may return less than asked or be interrupted. On end of file or an error the loop
  // stops, and the short header is then reported as not an ELF program.
  while (got < sizeof header) {
    const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (auto foreign = foreign_program(std::string_view(header, got)))
    return restart_error(target.string() + " " + *foreign);
  return {};
}

}  // namespace

void record_startup_command(int argc, char** argv) {
  // On failure the path is left as it was, empty at first, and relaunch_target refuses an empty
  // path.
  if (auto exe = platform::current_executable()) g_startup.executable = std::move(exe).value();
  g_startup.args.clear();
  for (int i = 1; i < argc; ++i) g_startup.args.emplace_back(argv[i]);
}

const StartupCommand& startup_command() { return g_startup; }

plist_t plist_string(plist_t plist, std::string_view key) {
  if (plist == nullptr || plist_get_node_type(plist) != PLIST_DICT) return nullptr;
  // c_str() would end at the NUL, so "ab\0c" would wrongly find the value of "ab".
  if (key.find('\0') != std::string_view::npos) return nullptr;  // no stored key has one
  return plist_dict_get_item(plist, std::string(key).c_str());
}

Result<std::filesystem::path> relaunch_target(const std::filesystem::path& executable) {
  if (executable.empty()) return restart_error("the start-up executable is unknown");
  std::filesystem::path target = executable;
  if (executable.parent_path().filename() == "MacOS") {
    auto named = bundle_executable(executable.parent_path());
    if (!named) return named;
    target = std::move(named).value();
  }
  if (Status ok = check_executable(target); !ok) return fail(ok.error());
  return target;
}

}  // namespace harbrine
