/*
 * Checks service definitions against the machine's folders and the services already saved, and
 * compares names in one normal form. validate_service_inputs fills a set of names and a list of
 * path and command pairs from the project's services, then adds each item as it passes, so the
 * items of one request are also checked against one another. A bad item ends the run with an
 * error, while a repeated path and command only adds a warning. Project names are compared in the
 * same form.
 */
#include "mcp/service_input.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/fatal.h"
#include "core/utf8.h"
#include "mcp/access.h"

namespace harbrine::mcp {

namespace {

// Two spellings of one folder match, since paths are compared resolved; commands must be equal
// byte for byte.
struct PathCommand {
  std::string path;  // resolved
  std::string command;
};

// The path with every link and "." or ".." resolved; nothing when any
// component is missing, cannot be searched, loops or is too long.
std::optional<std::string> resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here once it is
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A directory whose entries could be read (opened and closed again).
bool readable_directory(const std::string& resolved) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // stat does not show whether the entries may be read; opening the directory does.
  DIR* dir = ::opendir(resolved.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The pointer leads into `item` and is valid only as long as that is. Null stands for a missing
// member and for one of another type.
const std::string* string_member(const json::Value& item, std::string_view key) {
  const json::Value* v = item.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::string_view trim_name(std::string_view name) { return trim_unicode_white_space(name); }

std::string name_comparison_form(std::string_view name) {
  const std::string_view trimmed = trim_name(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) fatal("the NFC normaliser is not available");
  const icu::StringPiece piece(trimmed.data(), static_cast<int32_t>(trimmed.size()));
  // Most names are already in NFC: then no copy through the normaliser.
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(trimmed);
  // ICU calls return at once when handed a failed status, so whatever the check above left is
  // cleared first.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(trimmed);  // not UTF-8: compared as it is
  return out;
}

Result<std::vector<json::Value>> validate_service_inputs(std::span<const Service> services,
                                                         std::string_view project_id,
                                                         const json::Value& arguments) {
  std::vector<json::Value> warnings;
  const json::Value* items = arguments.find("services");
  if (items == nullptr || !items->is_array()) return warnings;

  std::set<std::string> names;
  std::vector<PathCommand> pairs;
  for (const Service& s : services) {
    if (s.project_id != project_id) continue;
    names.insert(name_comparison_form(s.name));
    // A stored directory that no longer resolves can cause no warning.
    if (auto resolved = resolve(s.path)) pairs.push_back({std::move(*resolved), s.command});
  }

  for (const json::Value& item : items->as_array()) {
    if (!item.is_object()) return fail("invalid-argument");
    const std::string* name = string_member(item, "name");
    const std::string* path = string_member(item, "path");
    const std::string* command = string_member(item, "command");
    if (name == nullptr || path == nullptr || command == nullptr) return fail("invalid-argument");
    const std::string_view trimmed = trim_name(*name);
    if (trimmed.empty()) return fail("invalid-argument");
    // realpath takes a C string and would stop at a NUL, so a path of "/srv", NUL, "x" would be
    // checked as "/srv".
    if (holds_nul(trimmed) || holds_nul(*path) || holds_nul(*command)) {
      return fail("invalid-argument");
    }
    if (trim_unicode_white_space(*command).empty()) return fail("invalid-argument");
    if (path->empty() || path->front() != '/') return fail("invalid-argument");
    // The insert both tests and records the name, so "api" and " api " in one request conflict
    // even when neither is saved yet.
    if (!names.insert(name_comparison_form(trimmed)).second) return fail("name-conflict");
    std::optional<std::string> resolved = resolve(*path);
    if (!resolved || !readable_directory(*resolved)) return fail("invalid-argument");
    for (const PathCommand& pair : pairs) {
      if (pair.path == *resolved && pair.command == *command) {
        warnings.push_back(
            json::Object{{"code", "same-path-command"}, {"service_name", std::string(trimmed)}});
        break;
      }
    }
    // Added after the search, so an item cannot match itself but later items can match it.
    pairs.push_back({std::move(*resolved), *command});
  }
  return warnings;
}

bool validate_project_name(std::string_view trimmed) { return holds_nul(trimmed); }

bool project_name_taken(const Connection& connection, const OwnerState& config,
                        std::string_view trimmed) {
  const std::string wanted = name_comparison_form(trimmed);
  for (const Project& project : config.config.projects) {
    // Skipped before the comparison, so the answer does not give away a name the connection may
    // not read.
    if (!can_read_project(connection, config, project.id)) continue;
    if (name_comparison_form(project.name) == wanted) return true;
  }
  return false;
}

}  // namespace harbrine::mcp
