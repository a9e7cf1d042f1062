// Pseudo-terminal pairs for services and runners.
#pragma once

#include <string>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace harbrine {

// Rows and columns a new terminal starts with.
inline constexpr unsigned short kPtyRows = 30;
inline constexpr unsigned short kPtyCols = 100;

// One pair. Every descriptor is close-on-exec: the spawner dups the three
// child ends onto 0, 1 and 2 in the child, so nothing else leaks into it.
struct PtyPair {
  platform::UniqueFd master;
  platform::UniqueFd child_stdin;   // the slave end itself
  platform::UniqueFd child_stdout;  // a duplicate of the slave, numbered 3 or above
  platform::UniqueFd child_stderr;  // another one
};

// Opens a pair sized kPtyRows x kPtyCols, or returns the system error text
// ("<strerror> (os error N)").
Result<PtyPair> open_pty_pair();

// The fault seam of a terminal's two system steps: opening the pair, and the
// registration of its session (TerminalSessions::register_session). A fault
// makes the `skip`+1-th call fail with the system error `err`, or every call
// from then on when `sticky`.
enum class PtyOp { OpenPair = 0, RegisterSession };
void inject_pty_fault(PtyOp op, int err, int skip = 0, bool sticky = false);
void clear_pty_faults();
// The error of a fault that this call of `op` consumes, or 0.
int pty_fault_fires(PtyOp op);

}  // namespace harbrine
