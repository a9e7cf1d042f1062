// The application's own emitter: "update-state". It writes the payload as
// compact JSON in its builder's member order and broadcasts it to every web
// view and to the in-process listeners (AppHandle::emit); it keeps no state,
// never retries, logs or queues, and may be called from any thread. The
// error is returned; the next update state carries the newer one anyway.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "shell/app_handle.h"

namespace harbrine {

inline constexpr std::string_view kUpdateStateEvent = "update-state";

// "update-state": the update-state payload of one UpdateStatus, "revision"
// first, then "kind" and the kind's own members. The updater builds it and
// calls this while holding its own lock, so the events leave in revision
// order.
Status emit_update_state(AppHandle& app, json::Value update_state);

}  // namespace harbrine
