// A second process for the store's tests:
//   config_child open <config.json> <identifier>
//       opens the owner, prints "ok" or the failure text, then holds the
//       owner until it is killed
//   config_child commit-loop <config.json> <identifier>
//       opens the owner and commits forever, printing each acknowledged
//       revision; the test kills it at a random moment
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_owner.h"

using namespace harbrine;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: config_child open|commit-loop <config.json> <identifier>\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto owner = open_config_owner_at(argv[2], argv[3]);
  if (!owner) {
    std::printf("%s\n", owner.error().message.c_str());
    std::fflush(stdout);
    return 1;
  }
  if (mode == "open") {
    std::printf("ok\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "commit-loop") {
    for (unsigned long n = 0;; ++n) {
      auto done = commit_config(**owner, std::nullopt, false, [n](AppConfig& config, Native&) {
        config.last_project_id = "p" + std::to_string(n);
        Service s;
        s.id = "s" + std::to_string(n % 7);
        s.project_id = "p";
        s.name = std::string(n % 512, 'x');
        config.services.assign(1 + n % 5, s);
        return std::optional<std::string>();
      });
      if (!done) {
        std::printf("error %s\n", done.error().message.c_str());
        std::fflush(stdout);
        return 1;
      }
      std::printf("%s\n", done->revision.c_str());
      std::fflush(stdout);
    }
  }
  return 2;
}
