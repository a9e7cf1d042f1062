// The processes of a terminal runner's session. Its interactive shell puts
// every job in a process group of its own, so signalling the shell's group
// would leave a background job running after a stop: a stop signals every
// member of the session. Each member is held by a pidfd from the moment it
// is found, so a signal sent later, even after the shell has been reaped,
// never reaches a process that reused its id.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/proc_stat.h"
#include "runtime/watch.h"

namespace harbrine {

class SessionMembers {
 public:
  SessionMembers() = default;
  // The live members of session `sid` now, its leader included. Only while
  // the leader is unreaped: until then no other session can take its id.
  static SessionMembers find(int32_t sid);
  // The same from a walk of /proc made a moment ago: an entry is taken only
  // when its process, once held, is still the one the walk saw and still in
  // the session.
  static SessionMembers from_walk(const std::vector<ProcEntry>& walk, int32_t sid);

  // Sends `sig` to every member through its pidfd; one that has ended is
  // no error.
  void signal(int sig) const;
  size_t size() const { return pidfds_.size(); }

 private:
  std::vector<platform::UniqueFd> pidfds_;
};

// The session of a runner's shell at the moment of its stop: empty once
// the shell has ended, by itself or not, so the jobs of a shell that
// exited stay (as a terminal leaves `nohup` jobs), and empty without the
// shell's reaped mark. The shell is not reaped while they are looked for.
SessionMembers stopping_session(int32_t shell, const std::shared_ptr<LeaderMark>& leader);

}  // namespace harbrine
