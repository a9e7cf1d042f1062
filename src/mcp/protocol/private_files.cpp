/*
 * Decides whether a directory or file may be relied on, and reads a bounded file under those
 * rules. The path checks come first, parent directory before file, and the opened descriptor is
 * then checked again, so the bytes come from the object that passed last. Nothing is cached: a new
 * call starts over. A failure carries one of two short codes and drops errno.
 */
#include "mcp/protocol/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace harbrine::mcp {

namespace {

constexpr const char* kUnauthorized = "unauthorized";
constexpr const char* kUnavailable = "app-unavailable";

// Components of an absolute path, ignoring repeated separators, a trailing
// separator and "." components; ".." is kept (it always differs from the
// canonical form, which never holds one).
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, so that string must outlive the list. "//a/./b/" gives {"a", "b"}
  // and "/" gives an empty list.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view c = path.substr(i, j - i);
      if (c != ".") out.push_back(c);
    }
    i = j;
  }
  return out;
}

bool kind_matches(const struct stat& st, PathKind kind) {
  // The match is exact, so a stricter 0400 file is refused just as 0644 is. The mask leaves the
  // set-id and sticky bits out of the comparison.
  const mode_t perms = st.st_mode & 0777;
  if (kind == PathKind::Directory) return S_ISDIR(st.st_mode) && perms == 0700;
  return S_ISREG(st.st_mode) && perms == 0600;
}

}  // namespace

std::string parent_path(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return {};  // "" or only separators
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {};  // a bare name
  // In "/a//b/" the separator before the last component is at index 3; dropping the repeated one
  // at 2 leaves "/a".
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return "/";
  return path.substr(0, parent_end);
}

Status private_path(const std::string& path, PathKind kind) {
  if (path.empty() || path[0] != '/') return fail(kUnauthorized);

  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(kUnavailable);
  // realpath has replaced links by their targets, so a link anywhere along the path makes the two
  // lists differ.
  if (components(path) != components(resolved)) return fail(kUnauthorized);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(kUnavailable);
  if (st.st_uid != ::geteuid()) return fail(kUnauthorized);
  if (!kind_matches(st, kind)) return fail(kUnauthorized);
  return {};
}

Result<std::string> read_private_bytes(const std::string& path, size_t max_size) {
  const std::string parent = parent_path(path);
  if (parent.empty()) return fail(kUnauthorized);
  if (auto st = private_path(parent, PathKind::Directory); !st) return fail(std::move(st).error());
  if (auto st = private_path(path, PathKind::RegularFile); !st) {
    return fail(std::move(st).error());
  }

  // O_NONBLOCK: a file swapped for a FIFO after the checks must not hang the
  // open; it is refused by the descriptor checks below.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // private_path has just found the file, so even one that is missing by now is reported as
  // "unauthorized", not as unavailable.
  if (fd.get() < 0) return fail(kUnauthorized);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 ||
      st.st_uid != ::geteuid() || st.st_size < 0 || static_cast<size_t>(st.st_size) > max_size) {
    return fail(kUnauthorized);
  }

  std::string bytes;
  // The extra byte exposes a file that grew after fstat: with a limit of 4, getting 5 bytes means
  // refusal, while exactly 4 passes.
  bytes.resize(max_size + 1);
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kUnauthorized);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_size) return fail(kUnauthorized);
  bytes.resize(have);
  return bytes;
}

}  // namespace harbrine::mcp
