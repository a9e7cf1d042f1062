// Opens a folder in an editor as the command does, then ends as the
// application would: by quitting, or by an update's relaunch into another
// program (HeadlessApp's exit_into, which ends every child of ours first).
//   editor_driver quit FOLDER EDITOR
//   editor_driver relaunch FOLDER EDITOR TARGET [ARGS...]
// Exits 2 with the refusal on standard error when the editor did not start,
// 3 when the relaunch never happened.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/editors.h"
#include "shell/headless_app.h"

int main(int argc, char** argv) {
  const std::string mode = argc >= 4 ? argv[1] : "";
  if (!(mode == "quit" || (mode == "relaunch" && argc >= 5))) {
    std::fprintf(stderr, "usage: editor_driver quit|relaunch FOLDER EDITOR [TARGET ARGS...]\n");
    return 64;
  }
  harbrine::HeadlessApp app;
  harbrine::Status opened = harbrine::open_in_editor(argv[2], argv[3]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 2;
  }
  if (mode == "quit") {
    app.exit(0);
    return 0;
  }
  app.exit_into(argv[4], std::vector<std::string>(argv + 5, argv + argc));
  app.run_until([] { return false; }, std::chrono::seconds(20));
  return 3;
}
