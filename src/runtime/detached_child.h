// Programs started and left to run (an editor on a folder): nothing waits
// for them, yet each is reaped through its pidfd when it ends, never by
// waitpid(-1).
#pragma once

#include <asio/any_io_executor.hpp>

#include "core/result.h"
#include "runtime/spawn.h"

namespace harbrine {

// Starts `spec` in a session of its own with every standard stream on the
// null device; `executor` reaps it when it ends. The system error text when
// it cannot be started.
Status spawn_detached(const asio::any_io_executor& executor, const ProcessSpec& spec);

}  // namespace harbrine
