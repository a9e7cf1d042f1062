/*
 * Pins the configuration text generated for two client kinds, TOML for Codex and JSON for Claude
 * Desktop. Golden strings fix the exact bytes, and a table fixes which TOML string form each kind
 * of text gets. A Python child then parses the generated text and hands the two paths back, so the
 * escaping is judged by a separate reader and not by the code that wrote it. The last test covers
 * how the client argument is read, from an absent value to a wrong type.
 */
#include "mcp/client_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.h"
#include "support/support.h"

namespace harbrine::mcp {
namespace {

using namespace std::chrono_literals;

// Text crosses to the child and back in hex, since newlines, quotes and control bytes would
// otherwise blur the argument list and the line-based output. "a\n" travels as 610a.
std::string hex_of(std::string_view s) {
  return to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(ClientText, GoldenBytesOfBothKinds) {
  const std::string bridge = "/opt/Harbrine/bin/harbrine-mcp";
  const std::string profile = "/home/me/.local/share/com.norvate.harbrine/mcp-v1/a.json";
  EXPECT_EQ(client_config_snippet(bridge, profile, ClientKind::Codex).value(),
            "[mcp_servers.harbrine]\n"
            "args = [\"--connection-file\", \"/home/me/.local/share/com.norvate.harbrine/mcp-v1/"
            "a.json\"]\n"
            "command = \"/opt/Harbrine/bin/harbrine-mcp\"\n"
            "startup_timeout_sec = 10\n"
            "tool_timeout_sec = 45\n");
  EXPECT_EQ(client_config_snippet(bridge, profile, ClientKind::ClaudeDesktop).value(),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"harbrine\": {\n"
            "      \"args\": [\n"
            "        \"--connection-file\",\n"
            "        \"/home/me/.local/share/com.norvate.harbrine/mcp-v1/a.json\"\n"
            "      ],\n"
            "      \"command\": \"/opt/Harbrine/bin/harbrine-mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The byte 0xff never occurs in UTF-8, and 0xc3 lacks its continuation byte here. One bad path,
  // whichever of the two it is, refuses the whole snippet.
  EXPECT_EQ(client_config_snippet(bridge, "/bad/\xff.json", ClientKind::Codex).error(),
            "unavailable");
  EXPECT_EQ(client_config_snippet("/bad/\xc3", profile, ClientKind::ClaudeDesktop).error(),
            "unavailable");
}

TEST(ClientText, TomlStringForms) {
  // The form follows from what the text holds. Plain text gets double quotes; a quote or backslash
  // moves it to single quotes, unless an apostrophe forces a triple form. The newline after an
  // opening triple quote is dropped by TOML readers, so it adds nothing to the value. Text that
  // would break every literal form falls back to escapes.
  struct Case {
    std::string text;
    std::string toml;
  } cases[] = {
      {"/Application Support/a.json", "\"/Application Support/a.json\""},
      {"a\tb", "\"a\\tb\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"back\\slash", "'back\\slash'"},
      {"it's a\\b", "'''it's a\\b'''"},
      {"line\nfeed", "\"\"\"\nline\nfeed\"\"\""},
      {"'''\"\"\"\\", "\"'''\\\"\\\"\\\"\\\\\""},
      {"cr\r", "\"cr\\r\""},
      {"del\x7f", "\"del\\u007F\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.text), c.toml) << c.text;
}

TEST(ClientText, AwkwardPathsReadBackExactly) {
  const std::vector<std::string> paths = {
      "/Users/me/Library/Application Support/h/mcp-v1/a.json",
      "/tmp/say \"hi\"/a.json",
      "/tmp/it's \"both\"/a.json",
      "/tmp/back\\slash/a.json",
      "/tmp/it's a\\b/a.json",
      "/tmp/tab\there/a.json",
      "/tmp/new\nline/a.json",
      "/tmp/new\nline \"\"\" and '''/a.json",
      "/tmp/\"\"\"'''\\/\r/a.json",
      "/tmp/caf\u00e9 \u6f22\u5b57 \U0001F600/a.json",
      "/tmp/ctl\x01\x1f\x7f/a.json",
      "/tmp/ends with quotes\"\"",
      "\"starts with a quote",
      "/tmp/it's a \"",
      "/tmp/it's\n\"\"",
      "/tmp/\n\"\"\"\"\"\\",
  };
  // A failed assert or parse gives a non-zero exit. tomllib is imported for both kinds, so the
  // interpreter must be Python 3.11 or later even when JSON is read.
  const std::string script =
      "import sys, json, tomllib\n"
      "kind, text = sys.argv[1], bytes.fromhex(sys.argv[2]).decode()\n"
      "if kind == 'codex':\n"
      "    s = tomllib.loads(text)['mcp_servers']['harbrine']\n"
      "    assert s['startup_timeout_sec'] == 10 and s['tool_timeout_sec'] == 45\n"
      "else:\n"
      "    s = json.loads(text)['mcpServers']['harbrine']\n"
      "assert s['args'][0] == '--connection-file'\n"
      "print(s['args'][1].encode().hex())\n"
      "print(s['command'].encode().hex())\n";
  for (const std::string& path : paths) {
    for (ClientKind kind : {ClientKind::Codex, ClientKind::ClaudeDesktop}) {
      // The suffix puts a path's trailing quotes in the middle of the command, while the
      // connection file keeps them at the very end, next to the closing delimiter.
      const std::string bridge = path + "/harbrine-mcp";
      auto text = client_config_snippet(bridge, path, kind);
      ASSERT_TRUE(text.ok()) << path;
      auto result = testing::run_child(
          {"/usr/bin/python3", "-c", script, kind == ClientKind::Codex ? "codex" : "claude-desktop",
           hex_of(*text)},
          20s);
      ASSERT_EQ(result.exit_code, 0) << path << "\n" << *text << "\n" << result.err;
      EXPECT_EQ(result.out, hex_of(path) + "\n" + hex_of(bridge) + "\n") << *text;
    }
  }
}

TEST(ClientText, TheClientArgument) {
  EXPECT_EQ(deserialize_client_kind(nullptr).value(), ClientKind::Codex);
  // A default-built value is JSON null, which counts the same as an absent argument.
  const json::Value null;
  EXPECT_EQ(deserialize_client_kind(&null).value(), ClientKind::Codex);
  const json::Value codex("codex"), claude("claude-desktop"), other("cursor"), number(1);
  EXPECT_EQ(deserialize_client_kind(&codex).value(), ClientKind::Codex);
  EXPECT_EQ(deserialize_client_kind(&claude).value(), ClientKind::ClaudeDesktop);
  EXPECT_EQ(deserialize_client_kind(&other).error(),
            "unknown variant \"cursor\", expected `codex` or `claude-desktop`");
  const std::string refused = deserialize_client_kind(&number).error();
  EXPECT_NE(refused.find("integer `1`"), std::string::npos) << refused;
  EXPECT_NE(refused.find("`codex` or `claude-desktop`"), std::string::npos) << refused;
}

}  // namespace
}  // namespace harbrine::mcp
