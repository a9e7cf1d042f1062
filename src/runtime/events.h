// Emitters of the runtime's own events to the web interface: service status,
// metrics, ports and action runs. Each takes the application handle and one
// payload, owns the payload, writes it as compact JSON in the member order its
// builder gave it, and broadcasts it to every web view and to the in-process
// listeners (AppHandle::emit). They keep no state, lock nothing of the
// runtime, never retry, log or queue, and may be called from any thread.
// The error is returned; every caller discards it, and the next event of the
// same kind carries the newer state.
//
// For a record type R with a function `json::Value to_json(const R&)` found
// by argument-dependent lookup, the template overloads below build the
// payload straight from the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/app_handle.h"

namespace harbrine {

inline constexpr std::string_view kServiceStatusEvent = "service-status";
inline constexpr std::string_view kServiceMetricsEvent = "service-metrics";
inline constexpr std::string_view kServicePortsEvent = "service-ports";
inline constexpr std::string_view kActionRunEvent = "action-run";

// "service-status": one ServiceStatus object as the whole payload.
Status emit_service_status_event(AppHandle& app, json::Value status);

// "service-metrics": {"metrics": {service id: MetricsSample object or null}}.
// `metrics` holds one member per service id (a null value for a service
// without a sample); its order is the map's own, which nobody relies on.
Status emit_service_metrics(AppHandle& app, json::Object metrics);

// `event` (every caller gives "service-ports"): {"ports": {service id:
// [PortRecord object, ...]}}, each list possibly empty.
Status emit_service_ports(AppHandle& app, std::string_view event, json::Object ports);

// "action-run": one ActionRun object {action_id, running, exit_code}.
Status emit_action_run(AppHandle& app, json::Value run);

// ---- building the payload from the records ----

template <class R>
auto emit_service_status_event(AppHandle& app, const R& status)
    -> decltype(to_json(status), Status()) {
  return emit_service_status_event(app, json::Value(to_json(status)));
}

template <class R>
auto emit_action_run(AppHandle& app, const R& run) -> decltype(to_json(run), Status()) {
  return emit_action_run(app, json::Value(to_json(run)));
}

// Any range of (service id, std::optional<MetricsSample>) pairs, a map for
// one.
template <class Map>
auto emit_service_metrics(AppHandle& app, const Map& metrics)
    -> decltype(to_json(*metrics.begin()->second), Status()) {
  json::Object out;
  for (const auto& [id, sample] : metrics) {
    out.push_back({std::string(id), sample ? json::Value(to_json(*sample)) : json::Value()});
  }
  return emit_service_metrics(app, std::move(out));
}

// Any range of (service id, list of PortRecord) pairs.
template <class Map>
auto emit_service_ports(AppHandle& app, std::string_view event, const Map& ports)
    -> decltype(to_json(*ports.begin()->second.begin()), Status()) {
  json::Object out;
  for (const auto& [id, list] : ports) {
    json::Array records;
    for (const auto& record : list) records.push_back(json::Value(to_json(record)));
    out.push_back({std::string(id), json::Value(std::move(records))});
  }
  return emit_service_ports(app, event, std::move(out));
}

}  // namespace harbrine
