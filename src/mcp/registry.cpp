/*
 * Reads, checks and writes the MCP registry: an enabled flag, a store epoch and the connections
 * with their grants, kept as one JSON file. On the way in, json::parse builds a tree, collect
 * sorts each record's values into slots by field index, and the read functions copy the slots into
 * structs. That path checks form only; the rules across fields and records are in check_registry,
 * which load_registry runs before it uses what it read. The store epoch ties the file to one
 * store, and a file from another epoch loses its connections. The write path does not run
 * check_registry, so a caller must hand over a registry that already keeps its rules.
 */
#include "mcp/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <span>
#include <unordered_set>

#include "config/config_owner.h"
#include "config/record_reader.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "mcp/protocol/private_files.h"
#include "platform/atomic_file.h"

namespace harbrine::mcp {

namespace {

// Deep enough for the registry's own nesting (six levels) with room to spare;
// anything deeper is refused by the parser before a record reader sees it.
constexpr size_t kMaxRegistryDepth = 32;

// The position of a rule in its table is the index of its value in Slots, which the read functions
// use as a bare number. Reordering a table means renumbering its reader too.
struct FieldRule {
  std::string_view key;
  bool required;
};

constexpr std::array<FieldRule, 3> kRegistryFields{
    {{"enabled", true}, {"store_epoch", true}, {"connections", true}}};
// Only trusted_local may be absent. This is also the longest table and fills Slots exactly, so a
// ninth field needs a larger Slots, or collect would write past its end.
constexpr std::array<FieldRule, 8> kConnectionFields{{{"trusted_local", false},
                                                      {"id", true},
                                                      {"label", true},
                                                      {"created_at", true},
                                                      {"token_hash", true},
                                                      {"store_epoch", true},
                                                      {"permission_revision", true},
                                                      {"grants", true}}};
constexpr std::array<FieldRule, 3> kGrantsFields{
    {{"projects", true}, {"create_projects", true}, {"extend_created_projects", true}}};
constexpr std::array<FieldRule, 5> kGrantFields{{{"project_id", true},
                                                 {"metadata", true},
                                                 {"runtime", true},
                                                 {"definitions", true},
                                                 {"add_services", true}}};

using Slots = std::array<const json::Value*, 8>;

std::string in_record(std::string message, std::string_view record) {
  return message + " (" + std::string(record) + ")";
}

std::string accepted_keys(std::span<const FieldRule> fields) {
  std::string out;
  for (const FieldRule& f : fields) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(f.key) + "`";
  }
  return out;
}

// The values of one record by field index (null where absent), from an
// object or from the array of its values in field order.
Result<Slots> collect(const json::Value& v, std::span<const FieldRule> fields, bool refuse_unknown,
                      std::string_view record) {
  // The slots point into v and own nothing, so the parsed tree must outlive every use of them.
  Slots slots{};
  if (v.is_object()) {
    std::set<std::string_view> unknown_seen;
    for (const json::Member& m : v.as_object()) {
      // The table's size stands for "not found", as no field has that index.
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == m.key) index = i;
      }
      if (index == fields.size()) {
        if (refuse_unknown) {
          return fail(in_record(
              "unknown field `" + m.key + "`, expected one of " + accepted_keys(fields), record));
        }
        // Where unknown fields are tolerated, the first one is skipped but a second of the same
        // name is still an error, so no key may appear twice in an object, known or not.
        if (!unknown_seen.insert(m.key).second) {
          return fail(in_record(config_read::duplicate_field(m.key), record));
        }
        continue;
      }
      if (slots[index] != nullptr) {
        return fail(in_record(config_read::duplicate_field(m.key), record));
      }
      slots[index] = &m.value;
    }
    // Once this loop has passed, every required slot is non-null. The read functions that
    // dereference without a test depend on it.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && slots[i] == nullptr) {
        return fail(in_record(config_read::missing_field(fields[i].key), record));
      }
    }
    return slots;
  }
  if (v.is_array()) {
    const json::Array& items = v.as_array();
    if (items.size() > fields.size()) {
      return fail(config_read::invalid_length(
          items.size(),
          std::string(record) + " with " + std::to_string(fields.size()) + " elements"));
    }
    // Each table ends with a required field, so in practice an array must have the full length. A
    // connection given as 7 values stops at index 7, grants, and even the optional trusted_local
    // needs its place at the front.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        slots[i] = &items[i];
      } else if (fields[i].required) {
        return fail(config_read::invalid_length(
            items.size(),
            std::string(record) + " with " + std::to_string(fields.size()) + " elements"));
      }
    }
    return slots;
  }
  return fail(config_read::invalid_type(v, record));
}

std::string field_error(std::string_view expected, const json::Value& v, std::string_view key,
                        std::string_view record) {
  return in_record(config_read::invalid_type(v, expected) + " for `" + std::string(key) + "`",
                   record);
}

// A null slot leaves out at the struct's default. That can happen for trusted_local alone, since
// collect refuses a record that lacks a required flag.
Status read_bool(const json::Value* v, bool& out, std::string_view key, std::string_view record) {
  if (v == nullptr) return {};
  if (!v->is_bool()) return fail(field_error("a boolean", *v, key, record));
  out = v->as_bool();
  return {};
}

// Expects a non-null v: it is called for required fields only, after collect has vouched for them.
// The same goes for read_u64 and read_list.
Status read_string(const json::Value* v, std::string& out, std::string_view key,
                   std::string_view record) {
  if (!v->is_string()) return fail(field_error("a string", *v, key, record));
  out = v->as_string();
  return {};
}

Status read_u64(const json::Value* v, uint64_t& out, std::string_view key,
                std::string_view record) {
  if (v->kind() != json::Kind::Unsigned) {
    return fail(field_error("a non-negative integer of 64 bits", *v, key, record));
  }
  out = v->as_unsigned();
  return {};
}

template <class T, class F>
Status read_list(const json::Value* v, std::vector<T>& out, std::string_view key,
                 std::string_view record, F&& read_one) {
  if (!v->is_array()) return fail(field_error("a sequence", *v, key, record));
  // The reservation is capped so that a huge array cannot claim memory for all its records before
  // the first one has been read; beyond 1024 the vector simply grows.
  out.reserve(std::min<size_t>(v->as_array().size(), 1024));
  for (const json::Value& item : v->as_array()) {
    auto r = read_one(item);
    // The first bad element ends the whole list, and its error goes up as it is, naming the inner
    // record rather than this one. Elements already in out stay there, so callers drop out on
    // failure.
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return {};
}

// Returns from the enclosing reader on the first error. The do-while makes it a single statement
// that takes its semicolon. It fits only functions whose return type can be built from fail, and
// is undefined again after the readers.
#define HARBRINE_TRY(expr)                                            \
  do {                                                                \
    if (auto st_ = (expr); !st_) return fail(std::move(st_).error()); \
  } while (0)

Result<Grant> read_grant(const json::Value& v) {
  constexpr std::string_view kName = "struct Grant";
  // Unlike the registry and connection records, grants refuse unknown fields, so one extra key in
  // a single grant makes the whole registry fail to parse.
  auto slots = collect(v, kGrantFields, /*refuse_unknown=*/true, kName);
  if (!slots) return fail(std::move(slots).error());
  const Slots& s = slots.value();
  Grant g;
  HARBRINE_TRY(read_string(s[0], g.project_id, "project_id", kName));
  HARBRINE_TRY(read_bool(s[1], g.metadata, "metadata", kName));
  HARBRINE_TRY(read_bool(s[2], g.runtime, "runtime", kName));
  HARBRINE_TRY(read_bool(s[3], g.definitions, "definitions", kName));
  HARBRINE_TRY(read_bool(s[4], g.add_services, "add_services", kName));
  return g;
}

Result<Grants> read_grants(const json::Value& v) {
  constexpr std::string_view kName = "struct Grants";
  auto slots = collect(v, kGrantsFields, /*refuse_unknown=*/true, kName);
  if (!slots) return fail(std::move(slots).error());
  const Slots& s = slots.value();
  Grants g;
  HARBRINE_TRY(read_list(s[0], g.projects, "projects", kName, read_grant));
  HARBRINE_TRY(read_bool(s[1], g.create_projects, "create_projects", kName));
  HARBRINE_TRY(read_bool(s[2], g.extend_created_projects, "extend_created_projects", kName));
  return g;
}

Result<Connection> read_connection(const json::Value& v) {
  constexpr std::string_view kName = "struct Connection";
  auto slots = collect(v, kConnectionFields, /*refuse_unknown=*/false, kName);
  if (!slots) return fail(std::move(slots).error());
  const Slots& s = slots.value();
  Connection c;
  HARBRINE_TRY(read_bool(s[0], c.trusted_local, "trusted_local", kName));
  HARBRINE_TRY(read_string(s[1], c.id, "id", kName));
  HARBRINE_TRY(read_string(s[2], c.label, "label", kName));
  HARBRINE_TRY(read_string(s[3], c.created_at, "created_at", kName));
  HARBRINE_TRY(read_string(s[4], c.token_hash, "token_hash", kName));
  HARBRINE_TRY(read_string(s[5], c.store_epoch, "store_epoch", kName));
  HARBRINE_TRY(read_u64(s[6], c.permission_revision, "permission_revision", kName));
  // The slot is dereferenced directly because grants is a required field.
  auto grants = read_grants(*s[7]);
  if (!grants) return fail(std::move(grants).error());
  c.grants = std::move(grants).value();
  return c;
}

#undef HARBRINE_TRY

// Parsing alone is not enough: a spelling that parses but that format_uuid would write differently
// is refused. Ids and epochs are later compared as plain strings, which works only with one
// spelling for each value.
bool is_canonical_uuid(std::string_view text) {
  auto parsed = parse_uuid(text);
  return parsed && format_uuid(*parsed) == text;
}

bool is_hex_hash(std::string_view text) {
  // 64 hex digits stand for 32 bytes.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// True means the grant breaks the rule. Runtime without metadata gives true; a grant with every
// flag off gives false and is accepted.
bool flags_need_metadata(const Grant& g) {
  return (g.runtime || g.definitions || g.add_services) && !g.metadata;
}

// The count rule and the create/extend pair, shared by the file's
// invariants and the check of a grants argument.
bool grants_shape_ok(const Grants& g) {
  return g.projects.size() <= kMaxProjectGrants &&
         (!g.extend_created_projects || g.create_projects);
}

// A key added here must also enter kGrantsFields or kGrantFields, since read_grants refuses keys
// it does not know and the file could not be read back.
void write_grants(json::Writer& w, const Grants& g) {
  w.begin_object();
  w.key("projects");
  w.begin_array();
  for (const Grant& p : g.projects) {
    w.begin_object();
    w.key("project_id");
    w.string(p.project_id);
    w.key("metadata");
    w.boolean(p.metadata);
    w.key("runtime");
    w.boolean(p.runtime);
    w.key("definitions");
    w.boolean(p.definitions);
    w.key("add_services");
    w.boolean(p.add_services);
    w.end_object();
  }
  w.end_array();
  w.key("create_projects");
  w.boolean(g.create_projects);
  w.key("extend_created_projects");
  w.boolean(g.extend_created_projects);
  w.end_object();
}

}  // namespace

// Compares the id byte for byte. The pointer goes into the connections vector, so adding or
// removing a connection can leave it dangling.
const Connection* Registry::find(std::string_view id) const {
  for (const Connection& c : connections) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

Connection* Registry::find(std::string_view id) {
  // Casting const away is allowed here because this overload runs only on a registry that is not
  // const itself.
  return const_cast<Connection*>(std::as_const(*this).find(id));
}

// The epoch is taken as given; check_registry later requires it to be canonical.
Registry empty_registry(std::string store_epoch) {
  Registry r;
  r.store_epoch = std::move(store_epoch);
  return r;
}

// Success means well-formed, not valid: two connections with the same id still parse. Unknown
// fields of the registry or of a connection are dropped, so they vanish when the result is written
// again.
Result<Registry> parse_registry(std::string_view bytes) {
  auto parsed = json::parse(bytes, kMaxRegistryDepth);
  if (!parsed) return fail(std::move(parsed).error().message);
  constexpr std::string_view kName = "struct Registry";
  auto slots = collect(parsed.value(), kRegistryFields, /*refuse_unknown=*/false, kName);
  if (!slots) return fail(std::move(slots).error());
  const Slots& s = slots.value();
  Registry r;
  if (auto st = read_bool(s[0], r.enabled, "enabled", kName); !st) return fail(st.error());
  if (auto st = read_string(s[1], r.store_epoch, "store_epoch", kName); !st) {
    return fail(st.error());
  }
  if (auto st = read_list(s[2], r.connections, "connections", kName, read_connection); !st) {
    return fail(st.error());
  }
  return r;
}

Result<Grants> grants_from_value(const json::Value& value) { return read_grants(value); }

// Writes the fields in table order, trusted_local included even when false, so parse_registry
// finds each required field in the output.
std::string serialize_registry(const Registry& registry) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("enabled");
  w.boolean(registry.enabled);
  w.key("store_epoch");
  w.string(registry.store_epoch);
  w.key("connections");
  w.begin_array();
  for (const Connection& c : registry.connections) {
    w.begin_object();
    w.key("trusted_local");
    w.boolean(c.trusted_local);
    w.key("id");
    w.string(c.id);
    w.key("label");
    w.string(c.label);
    w.key("created_at");
    w.string(c.created_at);
    w.key("token_hash");
    w.string(c.token_hash);
    w.key("store_epoch");
    w.string(c.store_epoch);
    w.key("permission_revision");
    w.number(c.permission_revision);
    w.key("grants");
    write_grants(w, c.grants);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// The keys stand in alphabetical order here, unlike in the file, but they are the same ones, so
// grants_from_value accepts the result.
json::Value grants_to_value(const Grants& grants) {
  json::Array projects;
  projects.reserve(grants.projects.size());
  for (const Grant& g : grants.projects) {
    projects.push_back(json::Object{{"add_services", g.add_services},
                                    {"definitions", g.definitions},
                                    {"metadata", g.metadata},
                                    {"project_id", g.project_id},
                                    {"runtime", g.runtime}});
  }
  return json::Object{{"create_projects", grants.create_projects},
                      {"extend_created_projects", grants.extend_created_projects},
                      {"projects", std::move(projects)}};
}

// Stops at the first broken rule and changes nothing.
Status check_registry(const Registry& registry) {
  if (!is_canonical_uuid(registry.store_epoch)) return fail("store epoch not canonical");
  size_t trusted = 0;
  for (const Connection& c : registry.connections) trusted += c.trusted_local ? 1 : 0;
  if (trusted > 1) return fail("more than one trusted-local connection");
  // The trusted-local connection does not count towards the limit: nine connections, one of them
  // trusted, leave 9 - 1 = 8 and pass. The subtraction cannot wrap, as trusted counts members of
  // the same list.
  if (registry.connections.size() - trusted > kMaxOrdinaryConnections) {
    return fail("more than 8 connections");
  }
  std::unordered_set<std::string_view> ids;
  for (const Connection& c : registry.connections) {
    if (!is_canonical_uuid(c.id)) return fail("connection id not canonical");
    if (!ids.insert(c.id).second) return fail("connection id repeated");
    // With the registry's epoch known to be canonical, equality makes the connection's epoch
    // canonical too.
    if (c.store_epoch != registry.store_epoch) return fail("connection of another store epoch");
    // Trimming serves only the test for emptiness; the length counts the label as stored,
    // surrounding white space included. Labels from normalize_label are already trimmed.
    if (trim_unicode_white_space(c.label).empty() || count_code_points(c.label) > kMaxLabelChars) {
      return fail("label empty or too long");
    }
    if (!is_hex_hash(c.token_hash)) return fail("token hash malformed");
    if (!grants_shape_ok(c.grants)) return fail("grants over the limit or extend without create");
    std::vector<UuidBytes> seen;
    seen.reserve(c.grants.projects.size());
    for (const Grant& g : c.grants.projects) {
      auto parsed = parse_uuid(g.project_id);
      if (!parsed) return fail("project id not a UUID");
      // Project ids need only parse, not be canonical, so duplicates are sought among the parsed
      // bytes: two spellings of one UUID count as a repeat. Sorting puts equal ids side by side
      // for adjacent_find.
      seen.push_back(*parsed);
      if (flags_need_metadata(g)) return fail("grant without metadata");
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
      return fail("project id repeated");
    }
  }
  return {};
}

Result<std::string> normalize_label(std::string_view label) {
  // Checked first, so that trimming and counting by code point work on well-formed text.
  if (!is_valid_utf8(label)) return fail("invalid-argument");
  std::string_view trimmed = trim_unicode_white_space(label);
  if (trimmed.empty() || count_code_points(trimmed) > kMaxLabelChars ||
      trimmed.find('\0') != std::string_view::npos) {
    return fail("invalid-argument");
  }
  return std::string(trimmed);
}

Status write_private_file(const std::string& path, std::string_view bytes) {
  if (parent_path(path).empty()) return fail("unavailable");
  // The umask applies to the open, so the mode is set exactly here.
  auto exact_mode = [](int fd) -> std::optional<std::string> {
    // For example, a umask of 0277 would have turned the requested 0600 into 0400.
    if (::fchmod(fd, 0600) != 0) return std::string("save-failed");
    return std::nullopt;
  };
  auto written = platform::atomic_write_file(path, bytes, exact_mode, 0600);
  if (written) return {};
  // Kept apart from "save-failed" because at this stage the caller cannot be told that the old
  // content still stands.
  if (written.error().stage == platform::AtomicWriteFailure::Stage::FolderNotSynced) {
    return fail("outcome-unknown");
  }
  return fail("save-failed");
}

Status write_mcp_registry(const std::string& path, const Registry& registry) {
  return write_private_file(path, serialize_registry(registry));
}

Status validate_grants(const ConfigOwner& owner, const Grants& grants) {
  if (!grants_shape_ok(grants)) return fail("invalid-argument");
  // Grants that name no project pass without a snapshot of the configuration, so create_projects
  // can be granted while no project exists.
  if (grants.projects.empty()) return {};
  // The copy must live to the end of the function, because known holds views of the project ids
  // inside it.
  const OwnerState state = snapshot_owner_state(owner);
  const auto& projects = state.config.projects;
  if (projects.empty()) return fail("invalid-argument");
  std::unordered_set<std::string_view> known;
  for (const auto& p : projects) known.insert(p.id);
  std::unordered_set<std::string_view> seen;
  for (const Grant& g : grants.projects) {
    // Ids are compared as text here, so a project id must be spelled exactly as in the
    // configuration; another spelling of the same UUID is refused.
    if (!seen.insert(g.project_id).second || !parses_as_uuid(g.project_id) ||
        !known.contains(g.project_id) || flags_need_metadata(g)) {
      return fail("invalid-argument");
    }
  }
  return {};
}

// Text that is not a UUID comes back unchanged, and check_registry then refuses it as an epoch.
std::string canonical_epoch(std::string_view store_epoch) {
  auto parsed = parse_uuid(store_epoch);
  return parsed ? format_uuid(*parsed) : std::string(store_epoch);
}

// The epoch must come in canonical form, as it is compared byte for byte below: another spelling
// of the same UUID would count as another store and cost every pairing.
Result<Registry> load_registry(const std::string& mcp_dir, const std::string& store_epoch) {
  struct stat st {};
  if (::stat(mcp_dir.c_str(), &st) != 0) {
    if (::mkdir(mcp_dir.c_str(), 0700) != 0) return fail("cannot create the MCP folder");
    // mkdir's mode is reduced by the umask, so the mode is set again. A folder that already
    // existed is not altered, only tested below.
    if (::chmod(mcp_dir.c_str(), 0700) != 0) return fail("cannot set the MCP folder's mode");
  }
  if (!private_path(mcp_dir, PathKind::Directory)) return fail("MCP folder not private");

  const std::string path = mcp_dir + "/" + std::string(kRegistryFile);
  Registry registry;
  if (::stat(path.c_str(), &st) != 0) {
    // The empty registry exists in memory only; this path writes no file.
    registry = empty_registry(store_epoch);
  } else {
    auto bytes = read_private_bytes(path, kMaxRegistryFile);
    if (!bytes) return fail("registry file refused");
    auto parsed = parse_registry(bytes.value());
    // A file that does not parse or breaks a rule is reported and left on disk as it is, never
    // replaced by an empty registry.
    if (!parsed) return fail(std::move(parsed).error());
    registry = std::move(parsed).value();
  }
  // Must come before the clean-up below, which builds file names from the connection ids: only
  // canonical UUIDs get that far.
  if (auto valid = check_registry(registry); !valid) return fail(std::move(valid).error());
  if (registry.store_epoch == store_epoch) return registry;

  // The store was re-created since: the old pairings belong to nobody.
  for (const Connection& c : registry.connections) {
    ::unlink((mcp_dir + "/" + c.id + ".json").c_str());
  }
  Registry reset = empty_registry(store_epoch);
  // The connection files go first and the registry last. If this write fails before replacing the
  // file, the old epoch is still on disk, so the next load repeats the reset; files already gone
  // do no harm, since the result of unlink is ignored.
  if (!write_mcp_registry(path, reset)) return fail("cannot write the reset registry");
  return reset;
}

}  // namespace harbrine::mcp
