/*
 * Turns a service's runtime state into the JSON object sent in replies. service_status_view takes
 * the project from the request, checks read access, finds the service and hands its current status
 * to status_view, which nests readiness_view and maps failures through failure_code_name. A value
 * that does not exist is sent as null, so the keys are the same for every status.
 */
#include "mcp/service_status.h"

#include <string>

#include "mcp/access.h"

namespace harbrine::mcp {

json::Value readiness_view(const ReadinessState& readiness) {
  return json::Object{
      {"elapsed_ms", readiness.elapsed_ms},
      {"http_status", readiness.http_status
                          ? json::Value(static_cast<uint64_t>(*readiness.http_status))
                          : json::Value()},
      {"kind", readiness_kind_word(readiness.kind)},
      {"slow", readiness.slow}};
}

std::string_view failure_code_name(std::string_view kind) {
  if (kind == "process-exit" || kind == "port-conflict" || kind == "startup-readiness") {
    // This is a view of the argument's own text, so the result must not outlive that text.
    return kind;
  }
  return "other";
}

json::Value status_view(std::string_view project_id, std::string_view service_id,
                        const ServiceStatus& status) {
  // Generation and revision go out as decimal text, because JSON readers that use doubles lose
  // exactness above 9007199254740992. start_service and stop_service take the generation back in
  // this form as expected_generation.
  return json::Object{
      {"config_matches", status.config_matches},
      {"exit_code",
       status.exit_code ? json::Value(static_cast<int64_t>(*status.exit_code)) : json::Value()},
      {"failure_code", status.failure
                           ? json::Value(failure_code_name(failure_kind_word(status.failure->kind)))
                           : json::Value()},
      {"generation", std::to_string(status.generation)},
      {"metrics", nullptr},
      {"ports", nullptr},
      {"ports_sampled_at", nullptr},
      {"process_status", process_status_word(status.process_status)},
      {"project_id", project_id},
      {"readiness", status.readiness ? readiness_view(*status.readiness) : json::Value()},
      {"runtime_revision", std::to_string(status.revision)},
      {"service_id", service_id},
      {"status", process_status_word(status.status)}};
}

ToolResult service_status_view(const ToolContext& c) {
  const json::Value* project = c.request.arguments.find("project_id");
  if (project == nullptr || !project->is_string()) return fail("invalid-argument");
  const std::string& project_id = project->as_string();
  // Access is settled before the lookup, so a refused connection learns nothing about which
  // services exist.
  auto readable = authorize_runtime_read(c.connection, c.config, project_id);
  if (!readable) return fail(readable.error());
  const Service* found = project_service(c.config, project_id, c.request.arguments);
  if (found == nullptr) return fail("not-found-or-not-authorized");
  return status_view(project_id, found->id, service_status_of(c.manager, found->id));
}

}  // namespace harbrine::mcp
