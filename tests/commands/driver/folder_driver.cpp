// Lists or searches a folder as the command surface does, printing the reply
// or the folder error as JSON: run as an unprivileged user, it meets the
// folders root would read anyway.
#include <atomic>
#include <cstdio>
#include <string>

#include "commands/folders.h"

using namespace harbrine;

namespace {
std::string same(std::string_view path) { return std::string(path); }
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "list") {
    auto entries = list_folder_entries(argv[2]);
    std::string out = entries ? json::write_compact(folder_entries_to_value(*entries))
                              : json::write_compact(folder_error_to_value(entries.error()));
    std::printf("%s\n", out.c_str());
    return entries ? 0 : 1;
  }
  if (argc == 4 && std::string(argv[1]) == "search") {
    std::atomic<uint64_t> counter{1};
    auto result = search_folder_tree(argv[2], argv[3], counter, 1, &same);
    std::string out = result ? json::write_compact(folder_search_result_to_value(*result))
                             : json::write_compact(folder_error_to_value(result.error()));
    std::printf("%s\n", out.c_str());
    return result ? 0 : 1;
  }
  std::fprintf(stderr, "usage: folder_driver list PATH | search ROOT QUERY\n");
  return 2;
}
