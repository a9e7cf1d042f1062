// The store's own record under "_harbrine_native": its identity (store epoch),
// its commit counter (revision, kept as canonical decimal text everywhere),
// the receipts of creations made for MCP connections, and which connection
// created which project.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "core/json.h"
#include "core/result.h"

namespace harbrine {

struct Native {
  uint32_t schema_version = 1;
  std::string store_epoch;
  std::string revision = "0";
  std::vector<json::Value> creation_receipts;  // kept as written
  std::map<std::string, std::string> created_projects;  // project id -> connection id
  friend bool operator==(const Native&, const Native&) = default;
};

// The largest revision list the store keeps: the compact encoding of the
// receipts is at most 2 MiB.
inline constexpr size_t kMaxReceiptsBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxReceiptsPerConnection = 256;

// A fresh record: schema 1, a new random epoch, revision "0", nothing else.
Native mint_native_record();

// The compact encoding of a list of stored values (array, no spaces, keys in
// byte order), as the creation tools measure it against the 2 MiB limit.
std::string encode_json_values(const std::vector<json::Value>& values);

bool validate_created_projects(const std::map<std::string, std::string>& created);

// "schema_version" 0 ... "created_projects" 4; nullopt for any other key.
std::optional<size_t> native_field_index(std::string_view key);

// The canonical decimal text of a u64, or nullopt for anything else ("",
// "+7", "07", "-0", 2^64).
std::optional<uint64_t> parse_canonical_revision(std::string_view text);

// Reads (object or array form) and validates a stored record; nullopt means
// the document is corrupt. Which rule failed is deliberately not reported.
std::optional<Native> read_native_record(const json::Value& v);
bool validate_native_record(const Native& n);

json::Value native_record_to_value(const Native& n);
void write_native_record(json::Writer& w, const Native& n);  // byte order of keys

// The one entry point for a loaded document: an object, its native record
// taken out (or minted), the rest read as AppConfig. nullopt: corrupt.
std::optional<std::pair<AppConfig, Native>> load_config_document(json::Value document);

}  // namespace harbrine
