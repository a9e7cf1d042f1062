// The registry of paired connections ("registry.json" in the MCP folder):
// its records, the strict reader shared by the file and the commands' grants
// argument, the invariants every loaded registry meets, the atomic rewrite,
// and the check of grants against the current configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

class ConfigOwner;

namespace mcp {

inline constexpr size_t kMaxOrdinaryConnections = 8;
inline constexpr size_t kMaxProjectGrants = 1000;
inline constexpr size_t kMaxLabelChars = 80;
inline constexpr size_t kMaxRegistryFile = 2097152;
inline constexpr std::string_view kRegistryFile = "registry.json";

struct Grant {
  std::string project_id;  // any of the four UUID forms
  bool metadata = false;
  bool runtime = false;
  bool definitions = false;
  bool add_services = false;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Grants {
  std::vector<Grant> projects;
  bool create_projects = false;
  bool extend_created_projects = false;
  friend bool operator==(const Grants&, const Grants&) = default;
};

struct Connection {
  bool trusted_local = false;
  std::string id;
  std::string label;
  std::string created_at;
  std::string token_hash;  // 64 hexadecimal digits, either case when read
  std::string store_epoch;
  uint64_t permission_revision = 0;
  Grants grants;
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Registry {
  bool enabled = false;
  std::string store_epoch;
  std::vector<Connection> connections;
  friend bool operator==(const Registry&, const Registry&) = default;

  const Connection* find(std::string_view id) const;
  Connection* find(std::string_view id);
};

// The disabled registry of `store_epoch` with no connections.
Registry empty_registry(std::string store_epoch);

// The reader: unknown keys are skipped in Registry and Connection and refused
// in Grants and Grant; a repeated key, a missing one (but "trusted_local")
// or a mistyped value is an error; each record may also be the array of its
// values in field order. The message names the record or the field.
Result<Registry> parse_registry(std::string_view bytes);
Result<Grants> grants_from_value(const json::Value& value);

// The file's bytes: compact, fields in declaration order.
std::string serialize_registry(const Registry& registry);
// A grants value as the MCP state object shows it (keys in byte order).
json::Value grants_to_value(const Grants& grants);

// The rules of a registry in memory, in the order a loaded file is checked;
// the error says which rule broke.
Status check_registry(const Registry& registry);
// A label as stored: trimmed of Unicode white space; "invalid-argument" when
// that leaves it empty, over 80 characters or holding a NUL.
Result<std::string> normalize_label(std::string_view label);

// Atomic rewrite of `path`: "unavailable" (no containing folder),
// "save-failed" (nothing changed), "outcome-unknown" (the new file is in
// place, the folder sync failed). Also the writer of the profile and the
// endpoint descriptor, which share these codes.
Status write_private_file(const std::string& path, std::string_view bytes);
Status write_mcp_registry(const std::string& path, const Registry& registry);

// The grants against the current configuration's projects, or
// "invalid-argument".
Status validate_grants(const ConfigOwner& owner, const Grants& grants);

// Reads the MCP folder (created 0700 when it cannot be stat'ed) and its
// registry under the file-trust rules, checks the invariants and resets a
// registry of another store epoch (removing its profiles). `store_epoch` is
// the configuration's, in canonical form. The error is a reason for the
// caller's own use; every failure means storage unavailable.
Result<Registry> load_registry(const std::string& mcp_dir, const std::string& store_epoch);

// The store epoch as the MCP side compares and writes it: the lower-case
// hyphenated form of any UUID text, or the text itself when it is none.
std::string canonical_epoch(std::string_view store_epoch);

}  // namespace mcp
}  // namespace harbrine
