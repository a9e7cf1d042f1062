#include <cstdio>
#include <cstring>

// The MCP bridge is not built yet; it answers only its usage line.
int main(int argc, char** argv) {
  const char* usage = "usage: harbrine-mcp --connection-file <absolute-profile-path>\n";
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fputs("harbrine-mcp: the bridge is not built yet\n", stderr);
  std::fputs(usage, stderr);
  return 2;
}
