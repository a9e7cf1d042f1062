// The program an update relaunches into, for the tests of the relaunch: it
// appends what it finds of the process it became to the file named by
// RELAUNCH_REPORT, one "key: value" line each, then exits 0.
//   pid, args (argv[1..] joined by "|"), exe (/proc/self/exe), sigblk and
//   sigign (from /proc/self/status), fds (open descriptors), children (of
//   every thread), and for RELAUNCH_LOCKS (paths joined by ":") whether
//   flock with LOCK_NB takes each: "lock <path>: free" or "held".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  return "?";
}

std::string lock_state(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "unopenable";
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free ? "free" : "held";
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("RELAUNCH_REPORT");
  if (report == nullptr) return 2;
  std::ostringstream out;
  out << "pid: " << getpid() << "\n";
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
  out << "args: " << args << "\n";
  out << "exe: " << fs::read_symlink("/proc/self/exe").string() << "\n";
  out << "sigblk: " << status_field("SigBlk") << "\n";
  out << "sigign: " << status_field("SigIgn") << "\n";
  std::string fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The iterator's own descriptor is gone by the time it is read.
    if (fs::read_symlink(e.path(), ec).string().find("/proc/") != std::string::npos || ec) continue;
    fds += (fds.empty() ? "" : ",") + e.path().filename().string();
  }
  out << "fds: " << fds << "\n";
  std::string children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) children += (children.empty() ? "" : ",") + pid;
  }
  out << "children: " << children << "\n";
  if (const char* locks = std::getenv("RELAUNCH_LOCKS")) {
    std::stringstream list(locks);
    std::string path;
    while (std::getline(list, path, ':'))
      if (!path.empty()) out << "lock " << path << ": " << lock_state(path) << "\n";
  }
  std::ofstream(report, std::ios::app) << out.str();
  return 0;
}
