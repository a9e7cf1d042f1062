// Programs started and left to run (an editor on a folder): never children
// of ours. A middle process in a session of its own starts the program and
// ends at once, and is reaped before the start returns, so the program is
// reparented: quitting leaves it alone, and an update's relaunch, which
// ends every child of ours, never reaches it.
#pragma once

#include "core/result.h"
#include "runtime/spawn.h"

namespace harbrine {

// Starts `spec` (its environment entries added to ours; an empty `cwd`
// keeps ours) with every standard stream on the null device, every signal
// at its default and none blocked. Returns once the program's exec has
// happened; the system error text when it could not be started, a failed
// exec included.
Status spawn_detached(const ProcessSpec& spec);

}  // namespace harbrine
