#include "runtime/events.h"

#include <string>
#include <utility>

namespace harbrine {

namespace {

json::Value wrap(std::string_view key, json::Object inner) {
  json::Object outer;
  outer.push_back({std::string(key), json::Value(std::move(inner))});
  return json::Value(std::move(outer));
}

}  // namespace

// The shell checks the name, writes the payload compact in its own member
// order and broadcasts it to every web view and the in-process listeners.
Status emit_service_status_event(AppHandle& app, json::Value status) {
  return app.emit(kServiceStatusEvent, status);
}

Status emit_service_metrics(AppHandle& app, json::Object metrics) {
  return app.emit(kServiceMetricsEvent, wrap("metrics", std::move(metrics)));
}

Status emit_service_ports(AppHandle& app, std::string_view event, json::Object ports) {
  return app.emit(event, wrap("ports", std::move(ports)));
}

Status emit_action_run(AppHandle& app, json::Value run) { return app.emit(kActionRunEvent, run); }

}  // namespace harbrine
