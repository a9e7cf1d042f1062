// The read tools answer only what the connection's grants allow, in the
// contract's shapes, and leave out records the contract cannot carry rather
// than fail the whole reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uuid.h"
#include "mcp/dispatcher.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

using testing::data_of;
using testing::envelope_code;
using testing::kProjectA;
using testing::kProjectB;
using testing::make_project;
using testing::ToolHost;

json::Value view(const std::string& id, bool metadata, bool runtime, bool definitions,
                 bool add_services) {
  return json::Object{{"add_services", add_services},
                      {"definitions", definitions},
                      {"metadata", metadata},
                      {"project_id", id},
                      {"runtime", runtime}};
}

TEST(GetCapabilities, TheTrustedLocalConnectionAndALimitedOne) {
  ToolHost t;
  const std::string gone = new_uuid_v4();
  Grants grants;
  grants.create_projects = true;
  grants.projects = {{kProjectB, true, false, false, false}, {kProjectA, true, true, true, false}};
  const Profile limited = t.pair(grants);
  // The limited connection created a project; it reads it, but it is not
  // one of its grants. The grant of a project since removed is left out.
  const Project created = make_project("Made");
  t.edit([&](AppConfig& config, Native& native) {
    config.projects.push_back(created);
    native.created_projects[created.id] = limited.connection_id;
  });
  {
    auto service = t.host.service();
    auto lock = service->lock();
    service->state()
        .registry.find(limited.connection_id)
        ->grants.projects.push_back({gone, true, true, true, true});
  }

  const json::Value local = data_of(t.call(t.local, "get_capabilities"));
  EXPECT_EQ(json::write_canonical(local),
            json::write_canonical(json::Object{
                {"all_projects", true},
                {"api_major", 1},
                {"control_available", true},
                {"create_projects", true},
                {"extend_created_projects", true},
                {"output_available", true},
                {"platform", "linux"},
                {"readable_projects", json::Array{view(kProjectA, true, true, true, true),
                                                  view(kProjectB, true, true, true, true),
                                                  view(created.id, true, true, true, true)}},
                {"service_edit_available", true},
                {"supported_protocol_versions", json::Array{"2025-06-18", "2025-11-25"}}}));

  const json::Value other = data_of(t.call(limited, "get_capabilities"));
  EXPECT_EQ(json::write_canonical(other),
            json::write_canonical(json::Object{
                {"all_projects", false},
                {"api_major", 1},
                {"control_available", false},
                {"create_projects", true},
                {"extend_created_projects", false},
                {"output_available", false},
                {"platform", "linux"},
                {"readable_projects", json::Array{view(kProjectB, true, false, false, false),
                                                  view(kProjectA, true, true, true, false)}},
                {"service_edit_available", false},
                {"supported_protocol_versions", json::Array{"2025-06-18", "2025-11-25"}}}));
}

TEST(GetCapabilities, AtMostAThousandProjectsThatTheContractCanCarry) {
  ToolHost t;
  t.edit([&](AppConfig& config, Native&) {
    // A hand-edited id comes first; it is skipped before the thousand are
    // counted.
    config.projects.insert(config.projects.begin(), make_project("Odd", "not-a-uuid"));
    for (int i = 0; i < 1200; ++i) config.projects.push_back(make_project("P"));
  });
  const json::Value envelope = t.call(t.local, "get_capabilities");
  ASSERT_EQ(envelope_code(envelope), "");
  const json::Array& readable = data_of(envelope).find("readable_projects")->as_array();
  ASSERT_EQ(readable.size(), 1000u);
  EXPECT_EQ(readable[0].find("project_id")->as_string(), kProjectA);
  EXPECT_TRUE(data_of(envelope).find("all_projects")->as_bool());
}

}  // namespace
}  // namespace harbrine::mcp
