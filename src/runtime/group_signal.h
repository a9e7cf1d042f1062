// Signals to a whole process group. kill(-1, …) reaches every process we may
// signal and kill(0, …) our own group, so a group id taken from a bad or
// outside record (an adopted holder's comes from lsof) must never reach kill
// unchecked: every group signal goes through here.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "core/result.h"

namespace harbrine {

// The call that delivers the signal; tests pass their own.
using KillCall = int (*)(pid_t, int);

// Sends `sig` to the group `pgid`. Refuses a group id of 1 or less and our
// own group (the refusal is also written to standard error: it means a
// record holds a group that is not one of ours); otherwise fails with the
// system's error, "No such process" when the group is gone.
Status signal_group(int32_t pgid, int sig, KillCall call = &::kill);

}  // namespace harbrine
