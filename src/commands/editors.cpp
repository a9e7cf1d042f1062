/*
 * Asks the user's login shell which editors from a fixed table it can run, starts a named editor
 * on a path, and reveals a path in the file manager. Both editor routes go through
 * ask_login_shell, and lines_of splits its output, which is then matched against the table or read
 * as the program to start. Listing turns a failed look-up into an empty list, while opening and
 * revealing return a sentence for the user. No state is kept between calls.
 */
#include "commands/editors.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/os_error.h"
#include "core/utf8.h"
#include "runtime/bounded_run.h"
#include "runtime/detached_child.h"
#include "runtime/shell.h"

namespace harbrine {

namespace {

// The command column is pasted unquoted into the script of list_installed_editors and compared
// with whole output lines, so a new row needs a plain word without spaces or shell characters.
constexpr std::array<InstalledEditor, 18> kKnownEditors = {{
    {"code", "VS Code"},
    {"code-insiders", "VS Code Insiders"},
    {"codium", "VSCodium"},
    {"cursor", "Cursor"},
    {"windsurf", "Windsurf"},
    {"zed", "Zed"},
    {"subl", "Sublime Text"},
    {"idea", "IntelliJ IDEA"},
    {"webstorm", "WebStorm"},
    {"pycharm", "PyCharm"},
    {"phpstorm", "PhpStorm"},
    {"goland", "GoLand"},
    {"rubymine", "RubyMine"},
    {"clion", "CLion"},
    {"rider", "Rider"},
    {"datagrip", "DataGrip"},
    {"fleet", "Fleet"},
    {"studio", "Android Studio"},
}};

// What would make the editor's name more than a name once it is pasted into
// "command -v {}".
constexpr std::string_view kForbidden = ";&|$`(){}<>*?!\\\"'";

constexpr std::string_view kNoWorkingDirectory = "This service has no working directory yet.";

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_white_space(lossy_utf8(text)));
}

// stat follows links, so a dangling link counts as absent; files pass as well as folders. The NUL
// test comes first because c_str() would end there and stat would answer for a shorter path.
bool exists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0;
}

std::string nothing_at(const std::string& path) {
  return "There is nothing at " + path + " any more.";
}

// The lines of `output`, a carriage return before each line feed dropped.
std::vector<std::string> lines_of(std::string_view output) {
  std::vector<std::string> out;
  const std::string text = lossy_utf8(output);
  size_t start = 0;
  // The <= makes empty output yield one empty line, so open_in_editor can call front() on the
  // result. "a\r\nb\n" gives "a", "b" and a final empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The login shell runs `script`; a time limit ends its whole group (a
// profile's background child would otherwise hold the output open).
Result<BoundedRunOutput> ask_login_shell(std::string script, std::chrono::milliseconds limit) {
  auto run = run_bounded({login_shell_path(), "-lc", std::move(script)}, {}, limit);
  // A run stopped by the limit still arrives as a value, so it is turned into an error here to
  // keep callers from reading partial output as an answer.
  if (run && run->timed_out) return fail("timed out");
  return run;
}

}  // namespace

std::span<const InstalledEditor> known_editors() { return kKnownEditors; }

std::vector<InstalledEditor> match_installed_editors(std::string_view output) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(output)) {
    std::string t(trim_unicode_white_space(line));
    if (!t.empty()) lines.push_back(std::move(t));
  }
  std::vector<InstalledEditor> out;
  // Walking the table instead of the output fixes the order and drops repeats: the lines "zed",
  // "code", "zed" yield VS Code, then Zed. Comparing whole lines keeps "code-insiders" from
  // counting as "code".
  for (const InstalledEditor& row : kKnownEditors) {
    if (std::find(lines.begin(), lines.end(), row.command) != lines.end()) out.push_back(row);
  }
  return out;
}

std::vector<InstalledEditor> list_installed_editors(std::chrono::milliseconds limit) {
  std::string commands;
  for (const InstalledEditor& row : kKnownEditors) {
    if (!commands.empty()) commands += ' ';
    commands += row.command;
  }
  // Only absolute answers count: functions, aliases and built-ins do not
  // start a program with a folder.
  std::string script = "for c in " + commands +
                       "; do p=$(command -v \"$c\" 2>/dev/null) || continue; case \"$p\" in /*) "
                       "printf '%s\\n' \"$c\";; esac; done";
  Result<BoundedRunOutput> run = ask_login_shell(std::move(script), limit);
  if (!run) return {};
  return match_installed_editors(run->out);
}

json::Value installed_editors_to_value(const std::vector<InstalledEditor>& editors) {
  json::Array out;
  for (const InstalledEditor& e : editors) {
    out.emplace_back(json::Object{{"command", e.command}, {"name", e.name}});
  }
  return json::Value(std::move(out));
}

Status open_in_editor(std::string_view path_arg, std::string_view editor_arg,
                      std::chrono::milliseconds limit) {
  const std::string path = trimmed(path_arg);
  const std::string editor = trimmed(editor_arg);
  // These checks precede the look-up, so no shell is started for an unusable request; a missing
  // editor is reported before a missing path.
  if (editor.empty()) return fail("No editor is set. Settings has a field for one.");
  if (path.empty()) return fail(std::string(kNoWorkingDirectory));
  if (!exists(path)) return fail(nothing_at(path));
  // The name goes unquoted into the shell command, where white space would split it into several
  // words. "code --wait" is refused here, while a full path such as "/usr/bin/code" passes on to
  // the look-up.
  if (contains_unicode_white_space(editor) ||
      editor.find_first_of(kForbidden) != std::string::npos) {
    return fail("\"" + editor + "\" is not a command name.");
  }

  Result<BoundedRunOutput> run = ask_login_shell("command -v " + editor, limit);
  if (!run) return fail("Could not ask your shell where " + editor + " is: " + run.error());
  const std::string program(trim_unicode_white_space(lines_of(run->out).front()));
  if (run->exit_code != 0 || program.empty()) {
    return fail("Your shell cannot find \"" + editor +
                "\". Check the name in Settings, or that it is installed.");
  }
  // A bare name (an alias's or a function's) is looked for on PATH, as a
  // shell would run it.
  const std::optional<std::string> found = find_on_path(program);
  if (!found) return fail(format_would_not_start(program, os_error_text(ENOENT)));
  // Never our child: the editor outlives a quit and an update's relaunch.
  Status started = spawn_detached(ProcessSpec{*found, {path}, {}, {}});
  if (!started) return fail(format_would_not_start(program, started.error()));
  return {};
}

Status show_in_finder(AppHandle& app, std::string_view path_arg) {
  const std::string path = trimmed(path_arg);
  if (path.empty()) return fail(std::string(kNoWorkingDirectory));
  if (!exists(path)) return fail(nothing_at(path));
  Status shown = app.reveal_path(path);
  if (!shown) return fail("File manager would not open " + path + ": " + shown.error());
  return {};
}

}  // namespace harbrine
