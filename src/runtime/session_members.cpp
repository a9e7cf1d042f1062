#include "runtime/session_members.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace harbrine {

SessionMembers SessionMembers::find(int32_t sid) {
  if (sid <= 1) return {};
  return from_walk(walk_processes(), sid);
}

SessionMembers SessionMembers::from_walk(const std::vector<ProcEntry>& walk, int32_t sid) {
  SessionMembers out;
  if (sid <= 1) return out;
  for (const ProcEntry& p : walk) {
    if (p.stat.session != sid || p.stat.ended()) continue;
    platform::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)));
    if (!pidfd.valid()) continue;  // it has gone
    // The pid may have been taken by another process between the walk and
    // the open: only the same process (same start) still in the session
    // counts.
    const std::optional<ProcStat> now = proc_stat_of(p.pid);
    if (!now || now->session != sid || now->start != p.stat.start) continue;
    out.pidfds_.push_back(std::move(pidfd));
  }
  return out;
}

void SessionMembers::signal(int sig) const {
  for (const platform::UniqueFd& pidfd : pidfds_) {
    (void)syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  }
}

SessionMembers stopping_session(int32_t shell, const std::shared_ptr<LeaderMark>& leader) {
  if (!leader || shell <= 1) return {};
  std::lock_guard<std::mutex> hold(leader->mutex);
  if (leader->reaped) return {};
  const std::optional<ProcStat> stat = proc_stat_of(shell);
  if (!stat || stat->ended()) return {};
  return SessionMembers::find(shell);
}

}  // namespace harbrine
