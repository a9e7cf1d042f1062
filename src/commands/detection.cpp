/*
 * Works out how a folder's service would be started and which framework it uses, by looking for
 * marker files and reading package.json. One function does this for a single folder; the others
 * add a folder check, apply it to the direct subfolders of a path, or apply it to a list of paths.
 * A single-folder request gets the error text, while the two bulk requests leave a failing folder
 * out and carry on. The results are then written as JSON, with null for an absent suggestion or
 * framework.
 */
#include "commands/detection.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "commands/folders.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "platform/fs.h"

namespace harbrine {

namespace {

struct FrameworkDependency {
  std::string_view dependency;
  std::string_view framework;
};

// The first row found wins: a meta-framework before the library it builds on.
constexpr std::array<FrameworkDependency, 9> kFrameworkDependencies = {{
    {"next", "nextjs"},
    {"nuxt", "nuxt"},
    {"@angular/core", "angular"},
    {"astro", "astro"},
    {"svelte", "svelte"},
    {"vue", "vue"},
    {"react", "react"},
    {"@nestjs/core", "nestjs"},
    {"express", "express"},
}};

constexpr std::array<std::string_view, 4> kPythonMarkers = {"pyproject.toml", "requirements.txt",
                                                            "manage.py", "Pipfile"};

// package.json nests no deeper than this in any real project, and is far
// smaller than this.
constexpr size_t kPackageJsonDepth = 128;
constexpr uint64_t kMaxPackageJsonBytes = uint64_t{1} << 20;

// A path with a NUL byte is refused first, since c_str() would end there and stat would test a
// shorter path. stat follows links and a file of any kind counts, a directory included.
bool exists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0;
}

// Takes null, so a find result can be passed in directly. The member counts whatever its value is.
bool has_member(const json::Value* object, std::string_view name) {
  return object && object->is_object() && object->find(name) != nullptr;
}

// The ranges are spelled out in ASCII, so the locale has no say and a byte above 127 is not plain.
// An empty name is not plain either: it gets quoted and so remains an argument.
bool is_plain_script_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.' || c == '_' || c == '-';
  });
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

std::string npm_run_command(std::string_view script) {
  std::string out = "npm run ";
  if (is_plain_script_name(script)) return out.append(script);
  // Inside single quotes a shell takes everything literally but the quote itself, so each quote
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  out += '\'';
  for (char c : script) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<CommandDetection> detect_service_command(const std::string& folder) {
  CommandDetection d;
  d.cargo = exists(join_path(folder, "Cargo.toml"));
  const std::string package_path = join_path(folder, "package.json");
  const bool has_package = exists(package_path);
  std::optional<std::string> package_framework;
  if (has_package) {
    // A cloned folder may hold anything by that name: a FIFO, a link to a
    // device, a huge file.
    Result<std::string> text = platform::read_regular_file(package_path, kMaxPackageJsonBytes);
    // A package.json that exists but cannot be read or parsed fails the whole detection, even when
    // Cargo.toml would have settled the command.
    if (!text) return fail("cannot read package.json: " + text.error());
    // The reader refuses text that is not UTF-8 with the line and column.
    auto parsed = json::parse(*text, kPackageJsonDepth);
    if (!parsed) return fail("package.json is not valid JSON: " + parsed.error().message);
    const json::Value& top = *parsed;
    // Valid JSON of another kind, such as an array, gives no scripts and no package framework, but
    // the file still counts for the "node" fallback below.
    if (top.is_object()) {
      // A repeated key keeps its last value, as any JavaScript reader does.
      if (const json::Value* scripts = top.find("scripts"); scripts && scripts->is_object()) {
        for (const json::Member* m : json::sorted_members(scripts->as_object())) {
          d.npm_scripts.push_back(m->key);
        }
      }
      const json::Value* deps = top.find("dependencies");
      const json::Value* dev = top.find("devDependencies");
      // The order of the rows decides, not the order in package.json: with both react and next
      // present the result is nextjs. Development dependencies count the same as ordinary ones.
      for (const FrameworkDependency& row : kFrameworkDependencies) {
        if (has_member(deps, row.dependency) || has_member(dev, row.dependency)) {
          package_framework = std::string(row.framework);
          break;
        }
      }
    }
  }

  const auto& scripts = d.npm_scripts;
  auto holds = [&](std::string_view name) {
    return std::find(scripts.begin(), scripts.end(), name) != scripts.end();
  };
  // Cargo comes before the scripts, then dev, then start, then the first name in byte order: with
  // only test and build the suggestion is npm run build.
  if (d.cargo) {
    d.suggestion = "cargo run";
  } else if (holds("dev")) {
    d.suggestion = "npm run dev";
  } else if (holds("start")) {
    d.suggestion = "npm run start";
  } else if (!scripts.empty()) {
    d.suggestion = npm_run_command(scripts.front());
  }

  // Decided apart from the suggestion: a folder with Cargo.toml and a react dependency suggests
  // cargo run but reports react. A Python marker also comes before plain node.
  if (package_framework) {
    d.framework = package_framework;
  } else if (d.cargo) {
    d.framework = "rust";
  } else if (std::any_of(kPythonMarkers.begin(), kPythonMarkers.end(),
                         [&](std::string_view m) { return exists(join_path(folder, m)); })) {
    d.framework = "python";
  } else if (has_package) {
    d.framework = "node";
  }
  return d;
}

Result<CommandDetection> detect_command(const std::string& path) {
  if (!is_folder(path)) return fail("path is not a directory");
  return detect_service_command(path);
}

Result<std::vector<ServiceSuggestion>> scan_services(const std::string& path) {
  if (!is_folder(path)) return fail("path is not a directory");
  DIR* dir = opendir(path.c_str());
  if (!dir) return fail("cannot read this folder: " + last_os_error());
  std::vector<ServiceSuggestion> rows;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry = join_path(path, name);
    if (!is_folder(entry) || !is_valid_utf8(name)) continue;
    if (name == ".git" || name == "node_modules") continue;
    // Only these two markers make a subfolder a row, so one with nothing but pyproject.toml is not
    // listed.
    if (!exists(join_path(entry, "Cargo.toml")) && !exists(join_path(entry, "package.json"))) {
      continue;
    }
    Result<CommandDetection> detected = detect_service_command(entry);
    // A broken package.json drops only its own folder from the list.
    if (!detected) continue;
    // The entry's name was checked as UTF-8 but the parent path was not, hence the lossy
    // conversion of the joined path.
    rows.push_back({std::string(name), lossy_utf8(entry), std::move(detected->suggestion)});
  }
  closedir(dir);
  // readdir promises no order, so sorting makes the reply repeatable.
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const ServiceSuggestion& a, const ServiceSuggestion& b) { return a.name < b.name; });
  return rows;
}

json::Value detect_frameworks(const std::vector<std::string>& paths) {
  json::Value out = json::Value::object();
  for (const std::string& path : paths) {
    // Skips a repeated path whose framework is already known. A path without a framework gets no
    // member at all, so a repeat of it is examined again.
    if (out.find(path)) continue;
    Result<CommandDetection> detected = detect_command(path);
    if (detected && detected->framework) out.put(path, json::Value(*detected->framework));
  }
  return out;
}

json::Value command_detection_to_value(const CommandDetection& d) {
  json::Array scripts;
  for (const std::string& s : d.npm_scripts) scripts.emplace_back(s);
  json::Object o;
  o.push_back({"cargo", json::Value(d.cargo)});
  o.push_back({"npm_scripts", json::Value(std::move(scripts))});
  o.push_back({"suggestion", optional_text(d.suggestion)});
  o.push_back({"framework", optional_text(d.framework)});
  return json::Value(std::move(o));
}

json::Value service_suggestions_to_value(const std::vector<ServiceSuggestion>& rows) {
  json::Array out;
  for (const ServiceSuggestion& r : rows) {
    json::Object o;
    o.push_back({"name", json::Value(r.name)});
    o.push_back({"path", json::Value(r.path)});
    o.push_back({"suggestion", optional_text(r.suggestion)});
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

}  // namespace harbrine
