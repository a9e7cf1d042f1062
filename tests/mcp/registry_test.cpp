#include "mcp/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/uuid.h"
#include "mcp_host.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine::mcp {
namespace {

namespace fs = std::filesystem;
using testing::McpHost;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kEpoch = "5e0d1c2b-3a49-4857-a6b5-c4d3e2f1a0b9";
constexpr const char* kOtherEpoch = "11111111-2222-4333-8444-555555555555";
const std::string kHash(64, 'a');

// A connection object as the file holds it, to be edited per case.
json::Value connection_value(std::string id, bool trusted = false) {
  return json::Object{{"trusted_local", trusted},
                      {"id", std::move(id)},
                      {"label", "Client"},
                      {"created_at", "2026-12-19T01:02:03Z"},
                      {"token_hash", kHash},
                      {"store_epoch", kEpoch},
                      {"permission_revision", uint64_t{0}},
                      {"grants", json::Object{{"projects", json::Value::array()},
                                              {"create_projects", false},
                                              {"extend_created_projects", false}}}};
}

json::Value grant_value(std::string project_id) {
  return json::Object{{"project_id", std::move(project_id)},
                      {"metadata", true},
                      {"runtime", false},
                      {"definitions", false},
                      {"add_services", false}};
}

json::Value registry_value(json::Array connections = {}) {
  return json::Object{
      {"enabled", true}, {"store_epoch", kEpoch}, {"connections", std::move(connections)}};
}

std::string id_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "00000000-0000-4000-8000-%012d", n);
  return buf;
}

json::Value& first_connection(json::Value& r) { return r.find("connections")->as_array()[0]; }
json::Value& first_grants(json::Value& r) { return *first_connection(r).find("grants"); }

struct FileCase {
  const char* name;
  std::function<std::string()> bytes;
  bool loads;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string text(const json::Value& v) { return json::write_compact(v); }

std::string with_connection(const std::function<void(json::Value&)>& edit) {
  json::Value r = registry_value({connection_value(id_n(1))});
  edit(first_connection(r));
  return text(r);
}

std::string with_grants(const std::function<void(json::Value&)>& edit) {
  json::Value r = registry_value({connection_value(id_n(1))});
  edit(first_grants(r));
  return text(r);
}

std::string with_projects(json::Array projects) {
  return with_grants([&](json::Value& g) { g.put("projects", std::move(projects)); });
}

std::string connections(int ordinary, int trusted) {
  json::Array list;
  for (int i = 0; i < ordinary; ++i) list.push_back(connection_value(id_n(i + 1)));
  for (int i = 0; i < trusted; ++i) list.push_back(connection_value(id_n(100 + i), true));
  return text(registry_value(std::move(list)));
}

std::string label_of(std::string label) {
  return with_connection([&](json::Value& c) { c.put("label", std::move(label)); });
}

std::string many_grants(size_t n) {
  json::Array projects;
  for (size_t i = 0; i < n; ++i) projects.push_back(grant_value(id_n(static_cast<int>(i))));
  return with_projects(std::move(projects));
}

std::string nbsp_times(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u00a0";
  return s;
}

const FileCase kFileCases[] = {
    {"Minimal", [] { return text(registry_value()); }, true},
    {"WhiteSpaceAround", [] { return " \t\r\n" + text(registry_value()) + "\n "; }, true},
    {"TrailingText", [] { return text(registry_value()) + "x"; }, false},
    {"PositionalForm", [] { return std::string("[false,\"") + kEpoch + "\",[]]"; }, true},
    {"PositionalTooLong", [] { return std::string("[false,\"") + kEpoch + "\",[],1]"; }, false},
    {"PositionalTooShort", [] { return std::string("[false,\"") + kEpoch + "\"]"; }, false},
    {"MissingConnections",
     [] { return std::string("{\"enabled\":false,\"store_epoch\":\"") + kEpoch + "\"}"; }, false},
    {"RepeatedKey",
     [] {
       return std::string("{\"enabled\":false,\"enabled\":false,\"store_epoch\":\"") + kEpoch +
              "\",\"connections\":[]}";
     },
     false},
    {"RepeatedUnknownKey",
     [] {
       return std::string("{\"x\":1,\"x\":2,\"enabled\":false,\"store_epoch\":\"") + kEpoch +
              "\",\"connections\":[]}";
     },
     false},
    {"UnknownKeyInRegistry",
     [] {
       json::Value r = registry_value();
       r.put("later", 1);
       return text(r);
     },
     true},
    {"UnknownKeyInConnection",
     [] { return with_connection([](json::Value& c) { c.put("x", 1); }); }, true},
    {"UnknownKeyInGrants", [] { return with_grants([](json::Value& g) { g.put("x", 1); }); },
     false},
    {"UnknownKeyInGrant",
     [] {
       json::Value g = grant_value(testing::kProjectA);
       g.put("x", 1);
       return with_projects({g});
     },
     false},
    {"NoTrustedLocalKey",
     [] { return with_connection([](json::Value& c) { c.erase("trusted_local"); }); }, true},
    {"EnabledNotBoolean",
     [] {
       json::Value r = registry_value();
       r.put("enabled", "yes");
       return text(r);
     },
     false},
    {"EpochUpperCase",
     [] {
       json::Value r = registry_value();
       r.put("store_epoch", "5E0D1C2B-3A49-4857-A6B5-C4D3E2F1A0B9");
       return text(r);
     },
     false},
    {"EpochBraced",
     [] {
       json::Value r = registry_value();
       r.put("store_epoch", std::string("{") + kEpoch + "}");
       return text(r);
     },
     false},
    {"TwoTrustedLocal", [] { return connections(1, 2); }, false},
    {"NineOrdinary", [] { return connections(9, 0); }, false},
    {"EightOrdinaryAndTrusted", [] { return connections(8, 1); }, true},
    {"IdUpperCase",
     [] {
       return with_connection(
           [](json::Value& c) { c.put("id", "00000000-0000-4000-8000-00000000000A"); });
     },
     false},
    {"IdUnhyphenated",
     [] {
       return with_connection(
           [](json::Value& c) { c.put("id", "00000000000040008000000000000001"); });
     },
     false},
    {"IdRepeated",
     [] {
       return text(registry_value({connection_value(id_n(1)), connection_value(id_n(1))}));
     },
     false},
    {"ConnectionOfAnotherEpoch",
     [] { return with_connection([](json::Value& c) { c.put("store_epoch", kOtherEpoch); }); },
     false},
    {"Label80MultiByte", [] { return label_of(std::string(79, 'x') + "é"); }, true},
    {"Label81", [] { return label_of(std::string(81, 'x')); }, false},
    {"LabelOnlySpaces", [] { return label_of("   "); }, false},
    {"LabelOnlyNoBreakSpaces", [] { return label_of(nbsp_times(3)); }, false},
    {"TokenHashUpperCase",
     [] {
       return with_connection([](json::Value& c) { c.put("token_hash", std::string(64, 'F')); });
     },
     true},
    {"TokenHash63",
     [] {
       return with_connection([](json::Value& c) { c.put("token_hash", std::string(63, 'a')); });
     },
     false},
    {"TokenHashNotHex",
     [] {
       return with_connection([](json::Value& c) { c.put("token_hash", std::string(64, 'g')); });
     },
     false},
    {"RevisionMax",
     [] {
       return with_connection(
           [](json::Value& c) { c.put("permission_revision", uint64_t{18446744073709551615u}); });
     },
     true},
    {"RevisionPastMax",
     [] {
       std::string t = with_connection([](json::Value&) {});
       const std::string key = "\"permission_revision\":0";
       t.replace(t.find(key), key.size(), "\"permission_revision\":18446744073709551616");
       return t;
     },
     false},
    {"RevisionFraction",
     [] {
       std::string t = with_connection([](json::Value&) {});
       const std::string key = "\"permission_revision\":0";
       t.replace(t.find(key), key.size(), "\"permission_revision\":1.0");
       return t;
     },
     false},
    {"RevisionNegative",
     [] { return with_connection([](json::Value& c) { c.put("permission_revision", -1); }); },
     false},
    {"Grants1000", [] { return many_grants(1000); }, true},
    {"Grants1001", [] { return many_grants(1001); }, false},
    {"ExtendWithoutCreate",
     [] { return with_grants([](json::Value& g) { g.put("extend_created_projects", true); }); },
     false},
    {"ProjectIdOtherForms",
     [] {
       return with_projects({grant_value("0B0C7A34-5D2E-4F6A-8B1C-2D3E4F5A6B7C"),
                             grant_value("{9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a}"),
                             grant_value("urn:uuid:00000000-0000-4000-8000-000000000001"),
                             grant_value("00000000000040008000000000000002")});
     },
     true},
    {"ProjectIdNotUuid", [] { return with_projects({grant_value("web")}); }, false},
    {"ProjectIdRepeated",
     [] {
       return with_projects({grant_value(testing::kProjectA), grant_value(testing::kProjectA)});
     },
     false},
    {"RuntimeWithoutMetadata",
     [] {
       json::Value g = grant_value(testing::kProjectA);
       g.put("metadata", false);
       g.put("runtime", true);
       return with_projects({g});
     },
     false},
};

class RegistryFile : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(mcp_dir.c_str(), 0700), 0); }
  void put(const std::string& bytes, mode_t mode = 0600) {
    write_file(path, bytes);
    ::chmod(path.c_str(), mode);
  }

  TempDir dir;
  std::string mcp_dir = (dir.path() / "mcp-v1").string();
  std::string path = mcp_dir + "/registry.json";
};

TEST_P(RegistryFile, LoadsOrIsRefusedWithTheFileUntouched) {
  const std::string bytes = GetParam().bytes();
  put(bytes);
  auto loaded = load_registry(mcp_dir, kEpoch);
  EXPECT_EQ(loaded.ok(), GetParam().loads) << (loaded.ok() ? "loaded" : loaded.error());
  EXPECT_EQ(read_file(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RegistryFile, ReadsEveryFieldAndWritesTheSameFormBack) {
  json::Value r = registry_value({connection_value(id_n(1))});
  first_grants(r).put("projects", json::Array{grant_value(testing::kProjectA)});
  first_grants(r).put("create_projects", true);
  put(text(r));
  auto loaded = load_registry(mcp_dir, kEpoch);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->connections.size(), 1u);
  const Connection& c = loaded->connections[0];
  EXPECT_TRUE(loaded->enabled);
  EXPECT_EQ(c.id, id_n(1));
  EXPECT_EQ(c.label, "Client");
  EXPECT_EQ(c.token_hash, kHash);
  ASSERT_EQ(c.grants.projects.size(), 1u);
  EXPECT_TRUE(c.grants.projects[0].metadata);
  EXPECT_TRUE(c.grants.create_projects);
  EXPECT_EQ(serialize_registry(*loaded), text(r));
}

TEST_F(RegistryFile, UntrustedFilesAreRefused) {
  const std::string bytes = text(registry_value());
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"mode 0644", [&] { put(bytes, 0644); }},
      {"another owner",
       [&] {
         put(bytes);
         ASSERT_EQ(::chown(path.c_str(), testing::unprivileged_uid(), testing::unprivileged_gid()),
                   0);
       }},
      {"a link",
       [&] {
         write_file(mcp_dir + "/real.json", bytes);
         ::chmod((mcp_dir + "/real.json").c_str(), 0600);
         ::symlink((mcp_dir + "/real.json").c_str(), path.c_str());
       }},
      {"over 2 MiB", [&] { put(bytes + std::string(kMaxRegistryFile, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.arrange();
    const std::string before = read_file(path);
    EXPECT_FALSE(load_registry(mcp_dir, kEpoch).ok());
    EXPECT_EQ(read_file(path), before);
  }
  // Exactly the limit still loads.
  fs::remove(path);
  fs::remove(mcp_dir + "/real.json");
  put(bytes + std::string(kMaxRegistryFile - bytes.size(), ' '));
  EXPECT_TRUE(load_registry(mcp_dir, kEpoch).ok());
}

TEST(RegistryFolder, IsCreatedPrivateAndNoFileIsWrittenUntilAChange) {
  TempDir dir;
  const std::string mcp_dir = (dir.path() / "mcp-v1").string();
  testing::ScopedUmask umask(0);
  auto loaded = load_registry(mcp_dir, kEpoch);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, empty_registry(kEpoch));
  struct stat st {};
  ASSERT_EQ(::stat(mcp_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(mcp_dir + "/registry.json"));

  // A folder open to others is refused.
  ::chmod(mcp_dir.c_str(), 0755);
  EXPECT_FALSE(load_registry(mcp_dir, kEpoch).ok());
}

TEST_F(RegistryFile, AnotherStoreEpochResetsTheRegistryAndRemovesItsProfiles) {
  json::Value r = registry_value({connection_value(id_n(1)), connection_value(id_n(2))});
  r.put("store_epoch", kOtherEpoch);
  for (auto& c : r.find("connections")->as_array()) c.put("store_epoch", kOtherEpoch);
  put(text(r));
  write_file(mcp_dir + "/" + id_n(1) + ".json", "{}");
  write_file(mcp_dir + "/" + id_n(2) + ".json", "{}");
  write_file(mcp_dir + "/unrelated.json", "{}");

  auto loaded = load_registry(mcp_dir, kEpoch);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, empty_registry(kEpoch));
  EXPECT_EQ(read_file(path), std::string("{\"enabled\":false,\"store_epoch\":\"") + kEpoch +
                                 "\",\"connections\":[]}");
  EXPECT_FALSE(fs::exists(mcp_dir + "/" + id_n(1) + ".json"));
  EXPECT_FALSE(fs::exists(mcp_dir + "/" + id_n(2) + ".json"));
  EXPECT_TRUE(fs::exists(mcp_dir + "/unrelated.json"));
}

TEST_F(RegistryFile, WriteCodesLeaveTheOldFileOrTheNewOne) {
  const Registry old_registry = empty_registry(kEpoch);
  ASSERT_TRUE(write_mcp_registry(path, old_registry).ok());
  const std::string old_bytes = read_file(path);
  Registry next = old_registry;
  next.enabled = true;

  for (auto op : {platform::FsOp::Open, platform::FsOp::Write, platform::FsOp::Sync,
                  platform::FsOp::Rename}) {
    platform::inject_fault(op, EIO);
    auto written = write_mcp_registry(path, next);
    platform::clear_faults();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "save-failed");
    EXPECT_EQ(read_file(path), old_bytes);
  }
  platform::inject_fault(platform::FsOp::SyncFolder, EIO);
  auto written = write_mcp_registry(path, next);
  platform::clear_faults();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "outcome-unknown");
  EXPECT_EQ(read_file(path), serialize_registry(next));

  auto no_parent = write_mcp_registry("registry.json", next);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "unavailable");

  // No temporary file is left, and the mode is exact whatever the umask.
  testing::ScopedUmask umask(0077 ^ 0777);
  ASSERT_TRUE(write_mcp_registry(path, next).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(mcp_dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

TEST(GrantsArgument, ReadsTheSameWayAsTheFile) {
  auto ok =
      grants_from_value(json::Object{{"projects", json::Array{grant_value(testing::kProjectA)}},
                                     {"create_projects", true},
                                     {"extend_created_projects", true}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->projects.size(), 1u);
  EXPECT_TRUE(ok->extend_created_projects);

  auto positional = grants_from_value(json::Array{json::Value::array(), false, false});
  ASSERT_TRUE(positional.ok());

  struct Refusal {
    json::Value value;
    const char* names;
  } refusals[] = {
      {json::Object{{"projects", json::Value::array()}, {"create_projects", false}},
       "extend_created_projects"},
      {json::Object{{"projects", json::Value::array()},
                    {"create_projects", false},
                    {"extend_created_projects", false},
                    {"extra", 1}},
       "struct Grants"},
      {json::Object{{"projects", json::Array{json::Object{{"project_id", testing::kProjectA}}}},
                    {"create_projects", false},
                    {"extend_created_projects", false}},
       "metadata"},
      {json::Object{{"projects", json::Value::array()},
                    {"create_projects", "no"},
                    {"extend_created_projects", false}},
       "create_projects"},
      {json::Value(nullptr), "struct Grants"},
      {json::Array{json::Value::array(), false, false, false}, "struct Grants"},
  };
  for (const auto& r : refusals) {
    auto read = grants_from_value(r.value);
    ASSERT_FALSE(read.ok()) << json::write_compact(r.value);
    EXPECT_NE(read.error().find(r.names), std::string::npos) << read.error();
  }
}

TEST(GrantsCheck, AgainstTheConfiguration) {
  McpHost host;
  auto grant = [](std::string id, bool metadata = true, bool runtime = false) {
    Grant g;
    g.project_id = std::move(id);
    g.metadata = metadata;
    g.runtime = runtime;
    return g;
  };
  auto grants = [](std::vector<Grant> projects, bool create = false, bool extend = false) {
    Grants g;
    g.projects = std::move(projects);
    g.create_projects = create;
    g.extend_created_projects = extend;
    return g;
  };
  struct Case {
    const char* name;
    Grants value;
    bool valid;
  } cases[] = {
      {"empty", grants({}), true},
      {"empty, extend without create", grants({}, false, true), false},
      {"create and extend", grants({}, true, true), true},
      {"both projects", grants({grant(testing::kProjectA), grant(testing::kProjectB, true, true)}),
       true},
      {"upper case id of a lower-case project",
       grants({grant("0B0C7A34-5D2E-4F6A-8B1C-2D3E4F5A6B7C")}), false},
      {"unknown project", grants({grant("00000000-0000-4000-8000-000000000001")}), false},
      {"not a uuid", grants({grant("web")}), false},
      {"repeated", grants({grant(testing::kProjectA), grant(testing::kProjectA)}), false},
      {"runtime without metadata", grants({grant(testing::kProjectA, false, true)}), false},
      {"1001 grants", grants(std::vector<Grant>(1001, grant(testing::kProjectA))), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_grants(*host.owner, c.value).ok(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace harbrine::mcp
