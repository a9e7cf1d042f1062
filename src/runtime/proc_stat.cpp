/*
 * Turns the text of /proc/<pid>/stat into a ProcStat, for one pid or for a walk of /proc. Both
 * parsed paths read through read_stat_at into a 1024-byte stack buffer, and parse_proc_stat copies
 * plain values out of it, so no result points into the buffer. A process that vanishes midway
 * gives an empty optional, or is left out of the walk. Nothing is kept between calls: earlier
 * readings come in only through the caller's `known`.
 */
#include "runtime/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/unique_fd.h"

namespace harbrine {
namespace {

// The next field separated by whitespace, empty at the end.
std::string_view next_field(const char*& at, const char* end) {
  while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
  const char* from = at;
  while (at < end && !std::isspace(static_cast<unsigned char>(*at))) ++at;
  return {from, static_cast<size_t>(at - from)};
}

// from_chars skips no leading space and fails on overflow, and the end check refuses trailing
// text, so "12a" is not a number. A minus sign fails for an unsigned T.
template <typename T>
bool whole_number(std::string_view field, T& out) {
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size() && !field.empty();
}

// One read of `path` (beside `dir`) into `buf`: every field wanted lies in
// the first few hundred bytes, so a longer text is cut.
std::optional<std::string_view> read_stat_at(int dir, const char* path, char (&buf)[1024]) {
  const platform::UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // An empty read counts as a failure. The view returned points into the caller's `buf` and holds
  // only until that buffer is reused.
  if (n <= 0) return std::nullopt;
  return std::string_view(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // In "7 (a) b) S 1" the last ")" is the one before " S", so a name with parentheses does not
  // shift the count.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const char* at = text.data() + close + 1;
  const char* const end = text.data() + text.size();
  // After the name, counted from 0: state, ppid, pgrp, session (3), ...,
  // utime (11), stime (12), ..., starttime (19), vsize, rss (21).
  ProcStat s;
  for (int i = 0; i <= 21; ++i) {
    const std::string_view field = next_field(at, end);
    if (field.empty()) return std::nullopt;
    bool ok = true;
    switch (i) {
      case 0:
        ok = field.size() == 1;
        s.state = field[0];
        break;
      case 1:
        ok = whole_number(field, s.ppid);
        break;
      case 2:
        ok = whole_number(field, s.pgrp);
        break;
      case 3:
        ok = whole_number(field, s.session);
        break;
      case 11:
        ok = whole_number(field, s.utime);
        break;
      case 12:
        ok = whole_number(field, s.stime);
        break;
      case 19:
        ok = whole_number(field, s.start);
        break;
      case 21:
        ok = whole_number(field, s.rss_pages);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

std::optional<std::string> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<ProcStat> proc_stat_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[1024];
  // The path is absolute, so openat ignores its directory argument here.
  const std::optional<std::string_view> text = read_stat_at(AT_FDCWD, path, buf);
  return text ? parse_proc_stat(*text) : std::nullopt;
}

std::vector<ProcEntry> walk_processes() { return walk_processes(nullptr); }

std::vector<ProcEntry> walk_processes(const KnownStat& known) {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  // The descriptor belongs to `dir` and is closed by closedir, so it must not be closed on its
  // own.
  const int proc = ::dirfd(dir);
  char buf[1024];
  char path[32];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    int32_t pid = 0;
    // Entries such as "self" fail the number test. sizeof "/stat" is 6 with its terminator, so a
    // name of up to 26 characters fits the 32 bytes.
    if (!whole_number(name, pid) || pid <= 0 || name.size() + sizeof "/stat" > sizeof path) {
      continue;
    }
    const uint64_t inode = entry->d_ino;
    if (known) {
      if (const std::optional<ProcStat> stat = known(pid, inode)) {
        out.push_back({pid, *stat, inode});
        continue;
      }
    }
    std::memcpy(path, name.data(), name.size());
    std::memcpy(path + name.size(), "/stat", sizeof "/stat");
    // The path is relative, such as "123/stat", and is looked up from the open /proc descriptor.
    const std::optional<std::string_view> text = read_stat_at(proc, path, buf);
    if (!text) continue;
    if (const std::optional<ProcStat> stat = parse_proc_stat(*text)) {
      out.push_back({pid, *stat, inode});
    }
  }
  ::closedir(dir);
  return out;
}

std::string identity_text(int32_t pid, uint64_t start_ticks) {
  // sysconf gives -1 on failure; the floor of 1 keeps the divisions below from dividing by zero.
  const long hz = std::max(1L, ::sysconf(_SC_CLK_TCK));
  const uint64_t hz_u = static_cast<uint64_t>(hz);
  // At 100 ticks a second, 12345 ticks give 123 seconds and 45 * 10000 = 450000 microseconds. The
  // last part is not padded: 12305 ticks end in "123:50000".
  return std::to_string(pid) + ":" + std::to_string(start_ticks / hz_u) + ":" +
         std::to_string((start_ticks % hz_u) * (1000000ULL / hz_u));
}

bool group_has_live_members(pid_t pgid) {
  if (pgid <= 0) return false;
  for (const ProcEntry& p : walk_processes()) {
    // A zombie keeps its group until it is reaped, so without the ended() test a finished group
    // would still look alive.
    if (p.stat.pgrp == pgid && !p.stat.ended()) return true;
  }
  return false;
}

}  // namespace harbrine
