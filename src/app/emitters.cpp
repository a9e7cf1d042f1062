/*
 * Passes the payload on under its event name and returns the status of emit unchanged.
 */
#include "app/emitters.h"

namespace harbrine {

Status emit_update_state(AppHandle& app, json::Value update_state) {
  return app.emit(kUpdateStateEvent, update_state);
}

}  // namespace harbrine
