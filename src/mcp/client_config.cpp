/*
 * Finds the bridge executable beside the application and writes the settings text that starts it
 * with a connection profile. The text is TOML for one client kind and JSON for the other, and
 * paths are quoted to suit each format. The bridge is accepted only after checks on its file type,
 * execute bits, owner and real folder.
 */
#include "mcp/client_config.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "config/record_reader.h"
#include "core/utf8.h"
#include "mcp/protocol/private_files.h"
#include "platform/dirs.h"

namespace harbrine::mcp {

namespace {

// Control characters as TOML's multi-line forms see them: tab and line feed
// may stand as they are there.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// The cast matters where char is signed: a UTF-8 byte of 0x80 or more would otherwise be negative.
bool has_control(std::string_view text) {
  for (const char c : text) {
    if (is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

std::string escape_tabs(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Escapes text for a basic string; the caller adds the delimiters. In the multi-line form line
// feeds stay as they are and quotes are escaped only to break up runs, so four quotes in a row
// become two plain ones, an escaped one and a plain one.
std::string escaped_basic(std::string_view text, bool multi_line) {
  std::string out;
  int quote_run = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      // In the multi-line form only a third quote in a row would end it.
      if (!multi_line || ++quote_run == 3) {
        out += "\\\"";
        quote_run = 0;
      } else {
        out.push_back('"');
      }
      continue;
    }
    quote_run = 0;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += multi_line ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace

// Tries the plainest form first and falls back as the content rules forms out. C:\dir has a
// backslash, so it becomes a single-quoted literal, where backslashes need no escape. Control
// characters other than tab and line feed rule out the first four forms and lead to the escaped
// ones.
std::string toml_string(std::string_view text) {
  const bool lf = contains(text, "\n");
  const bool control = has_control(text);
  // TOML drops a line feed that directly follows an opening multi-line delimiter, so this extra
  // one protects a text that starts with its own.
  const std::string lead = lf ? "\n" : "";
  if (!control && !lf && !contains(text, "\"") && !contains(text, "\\")) {
    return "\"" + escape_tabs(text) + "\"";
  }
  if (!control && !lf && !contains(text, "'")) return "'" + std::string(text) + "'";
  if (!control && !contains(text, "\\") && !contains(text, "\"\"\"")) {
    return "\"\"\"" + lead + escape_tabs(text) + "\"\"\"";
  }
  if (!control && !contains(text, "'''")) return "'''" + lead + std::string(text) + "'''";
  if (lf) return "\"\"\"\n" + escaped_basic(text, true) + "\"\"\"";
  return "\"" + escaped_basic(text, false) + "\"";
}

Result<ClientKind> deserialize_client_kind(const json::Value* value) {
  if (value == nullptr || value->is_null()) return ClientKind::Codex;
  if (value->is_string()) {
    if (value->as_string() == "codex") return ClientKind::Codex;
    if (value->as_string() == "claude-desktop") return ClientKind::ClaudeDesktop;
    std::string got;
    json::append_string(got, value->as_string());
    return fail("unknown variant " + got + ", expected `codex` or `claude-desktop`");
  }
  return fail(config_read::invalid_type(*value, "`codex` or `claude-desktop`"));
}

Result<std::string> locate_bridge_executable(const std::string& executable) {
  std::string exe = executable;
  if (exe.empty()) {
    auto current = platform::current_executable();
    if (!current) return fail("unavailable");
    exe = current->string();
  }
  const std::string dir = parent_path(exe);
  if (dir.empty()) return fail("unavailable");
  const std::string bridge = dir + "/harbrine-mcp";

  struct stat st {};
  // lstat does not follow links, so a symbolic link in the bridge's place counts as missing.
  if (::lstat(bridge.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(std::string(kHelperMissing));
  }
  if (::lstat(bridge.c_str(), &st) != 0) return fail(std::string(kHelperMissing));
  // One execute bit, for owner, group or others, is enough.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return fail(std::string(kHelperUnusable));
  struct stat exe_st {};
  if (::stat(exe.c_str(), &exe_st) != 0) return fail("unavailable");
  // The bridge must belong to the same user as the executable it sits beside. That one is read
  // with stat, so a link to it is followed to its target.
  if (exe_st.st_uid != st.st_uid) return fail(std::string(kHelperUnusable));

  char canonical_bridge[PATH_MAX];
  char canonical_dir[PATH_MAX];
  // Compares real paths, so the folder itself may be reached through links as long as the bridge
  // really lies in it. The path returned is still the one built from the caller's folder, not the
  // resolved one.
  if (::realpath(bridge.c_str(), canonical_bridge) == nullptr ||
      ::realpath(dir.c_str(), canonical_dir) == nullptr ||
      parent_path(canonical_bridge) != canonical_dir) {
    return fail("unavailable");
  }
  return bridge;
}

Result<std::string> client_config_snippet(std::string_view bridge, std::string_view profile,
                                          ClientKind kind) {
  // Checked before any output, since both formats carry the paths as UTF-8 text.
  if (!is_valid_utf8(bridge) || !is_valid_utf8(profile)) return fail("unavailable");
  std::string out;
  if (kind == ClientKind::Codex) {
    out += "[mcp_servers.harbrine]\n";
    out += "args = [" + toml_string("--connection-file") + ", " + toml_string(profile) + "]\n";
    out += "command = " + toml_string(bridge) + "\n";
    out += "startup_timeout_sec = 10\n";
    out += "tool_timeout_sec = 45\n";
    return out;
  }
  out += "{\n  \"mcpServers\": {\n    \"harbrine\": {\n      \"args\": [\n";
  out += "        \"--connection-file\",\n        ";
  // append_string writes the surrounding quotes as well as the escapes, so none are added here.
  json::append_string(out, profile);
  out += "\n      ],\n      \"command\": ";
  json::append_string(out, bridge);
  out += "\n    }\n  }\n}";
  return out;
}

}  // namespace harbrine::mcp
