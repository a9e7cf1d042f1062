/*
 * Checks event names before passing an event on as compact JSON text, and keeps a mutex-guarded
 * list of hooks.
 */
#include "shell/app_handle.h"

namespace harbrine {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status AppHandle::emit(std::string_view event, const json::Value& payload) {
  // Checked before writing, so a bad name costs nothing.
  if (!is_valid_event_name(event)) return fail(std::string(kInvalidEventName));
  return emit_text(event, json::write_compact(payload));
}

void AppHandle::add_pre_exec_hook(std::function<void()> hook) {
  with_lock(state_mutex_, [&] { pre_exec_hooks_.push_back(std::move(hook)); });
}

// Returns a copy, so the caller can run the hooks without holding state_mutex_, and one that reads
// managed state does not deadlock.
std::vector<std::function<void()>> AppHandle::pre_exec_hooks() const {
  return with_lock(state_mutex_, [&] { return pre_exec_hooks_; });
}

}  // namespace harbrine
