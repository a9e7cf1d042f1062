#include "app/emitters.h"

#include <string>
#include <utility>

namespace harbrine {

namespace {

// The four steps of every emitter: the name is checked, the payload written
// compact in its own member order, then broadcast by the shell to every web
// view and the in-process listeners.
Status emit_payload(AppHandle& app, std::string_view event, const json::Value& payload) {
  return app.emit(event, payload);
}

json::Value wrap(std::string_view key, json::Object inner) {
  json::Object outer;
  outer.push_back({std::string(key), json::Value(std::move(inner))});
  return json::Value(std::move(outer));
}

}  // namespace

Status emit_service_status_event(AppHandle& app, json::Value status) {
  return emit_payload(app, kServiceStatusEvent, status);
}

Status emit_service_metrics(AppHandle& app, json::Object metrics) {
  return emit_payload(app, kServiceMetricsEvent, wrap("metrics", std::move(metrics)));
}

Status emit_service_ports(AppHandle& app, std::string_view event, json::Object ports) {
  return emit_payload(app, event, wrap("ports", std::move(ports)));
}

Status emit_action_run(AppHandle& app, json::Value run) {
  return emit_payload(app, kActionRunEvent, run);
}

Status emit_update_state(AppHandle& app, json::Value update_state) {
  return emit_payload(app, kUpdateStateEvent, update_state);
}

}  // namespace harbrine
