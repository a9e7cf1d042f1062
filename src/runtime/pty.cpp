/*
 * Opens a pseudo-terminal master, sizes it and makes three descriptors of its slave end for a
 * child's standard streams. A failing step returns error text, and the UniqueFd members close what
 * was opened so far. Planted faults are checked before the first system call and are shared by the
 * whole process.
 */
#include "runtime/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "core/os_error.h"
#include "platform/fault_seam.h"

namespace harbrine {
namespace {

platform::FaultSeam<PtyOp, 2> g_faults;

}  // namespace

void inject_pty_fault(PtyOp op, int err, int skip, bool sticky) {
  g_faults.inject(op, err, skip, sticky);
}

void clear_pty_faults() { g_faults.clear(); }

int pty_fault_fires(PtyOp op) { return g_faults.fires(op); }

Result<PtyPair> open_pty_pair() {
  if (const int err = pty_fault_fires(PtyOp::OpenPair)) return fail(os_error_text(err));
  PtyPair pair;
  // openpty cannot open close-on-exec, and a descriptor without the flag
  // would leak into every child started meanwhile on another thread.
  pair.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master.valid()) return fail(last_os_error());
  // The slave stays locked until unlockpt, so this must come before opening it by name.
  if (grantpt(pair.master.get()) != 0 || unlockpt(pair.master.get()) != 0) {
    return fail(last_os_error());
  }
  char name[128];
  // ptsname_r returns the error number itself, hence no last_os_error here.
  if (int err = ptsname_r(pair.master.get(), name, sizeof name); err != 0) {
    return fail(os_error_text(err));
  }
  pair.child_stdin.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.child_stdin.valid()) return fail(last_os_error());

  winsize size{};
  size.ws_row = kPtyRows;
  size.ws_col = kPtyCols;
  if (ioctl(pair.master.get(), TIOCSWINSZ, &size) != 0) return fail(last_os_error());

  // The 3 is the lowest number allowed, so a duplicate cannot land on 0, 1 or 2 even when those
  // are closed here.
  pair.child_stdout.reset(fcntl(pair.child_stdin.get(), F_DUPFD_CLOEXEC, 3));
  if (!pair.child_stdout.valid()) return fail(last_os_error());
  pair.child_stderr.reset(fcntl(pair.child_stdin.get(), F_DUPFD_CLOEXEC, 3));
  if (!pair.child_stderr.valid()) return fail(last_os_error());
  return pair;
}

}  // namespace harbrine
