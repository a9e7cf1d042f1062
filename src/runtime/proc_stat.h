// What /proc/<pid>/stat says of a process, read by one parser for every
// reader of the runtime: the metrics sampler, the port scan's owners, the
// identity checks, and the walks for a group's or a session's members.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbrine {

// The fields the runtime reads, named as in proc(5).
struct ProcStat {
  char state = 0;  // R, S, D, T, Z, X, ...
  int32_t ppid = 0;
  int32_t pgrp = 0;
  int32_t session = 0;
  uint64_t utime = 0;      // clock ticks
  uint64_t stime = 0;      // clock ticks
  uint64_t start = 0;      // starttime: clock ticks after boot
  uint64_t rss_pages = 0;  // resident pages
  // A zombie or a dying process: no longer running, whatever its group.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The command name may hold spaces and parentheses, so fields are counted
// after the last ")". None when a field is missing or not a number.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The text of /proc/<pid>/stat, or none when the process is gone or the
// file cannot be read (a process may vanish while it is read; that is not an
// error).
std::optional<std::string> read_proc_stat(pid_t pid);
// The same, parsed.
std::optional<ProcStat> proc_stat_of(pid_t pid);

struct ProcEntry {
  int32_t pid = 0;
  ProcStat stat;
  // Of the process's /proc entry: a pid taken by another process has a new
  // one.
  uint64_t inode = 0;
};
// Every process of /proc at this moment whose stat could be read and parsed,
// ended ones included, in /proc's order. One open and one read a process.
std::vector<ProcEntry> walk_processes();
// The same, but a process for which `known` (given its pid and inode) gives
// a stat keeps that one instead of being read.
using KnownStat = std::function<std::optional<ProcStat>(int32_t pid, uint64_t inode)>;
std::vector<ProcEntry> walk_processes(const KnownStat& known);

// "{pid}:{sec}:{usec}" of a start time in clock ticks after boot.
std::string identity_text(int32_t pid, uint64_t start_ticks);

// Whether any process other than an ended one is in process group `pgid`.
bool group_has_live_members(pid_t pgid);

}  // namespace harbrine
