// Shared by every test binary: real folders, real child processes with
// bounded waits, an unprivileged user, and a check that nothing was left
// running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbrine::testing {

// A fresh folder under $TMPDIR (or /tmp), named after this process, resolved
// with realpath, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Removes the TempDir folders in `base` that a test process left when it
// ended without running its destructors (a fatal error, a sanitizer's
// report, the SIGKILL of a timeout): those unchanged for `age` whose name
// carries the pid of a process that has gone, and empty ones of the older
// names without a pid. The first TempDir of a process sweeps its base with
// 30 minutes.
void sweep_stale_temp_dirs(const std::filesystem::path& base, std::chrono::seconds age);

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();

 private:
  mode_t old_;
};

// Sets (or with nullopt, unsets) an environment variable for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// A report a child program appended to: its lines in order, and the last
// value of each "key: value" line.
struct Report {
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;
  bool has(const std::string& line) const;
  // The index of the first line that is `key` or starts "key:"; lines.size()
  // when there is none.
  size_t index(const std::string& key) const;
};
Report read_report(const std::filesystem::path& path);

// A test helper program built beside the test binaries (tests/children/).
std::filesystem::path child_program(const std::string& name);

struct ChildOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::optional<std::filesystem::path> cwd;
  std::string stdin_data;             // written then closed
  bool as_unprivileged_user = false;  // run through setpriv as nobody
};

struct ChildResult {
  bool exited = false;     // false: killed by a signal or by the time limit
  int exit_code = -1;      // valid when exited
  int signal = 0;          // the signal that ended it, when not exited
  bool timed_out = false;  // the limit passed and the child was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or a name looked up on PATH) and waits at most
// `limit` for it to end and close its output; past it the child's process
// group is killed and timed_out is set. Members of the group that outlive a
// child which ended in time are killed as well.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const ChildOptions& options = {});

// A child that keeps running while the test talks to it. Its standard
// output is read with read_line; its standard error is the test's own.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();  // kills the process group and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }  // also its process group id
  // Reads one line of standard output (without the newline) within `limit`;
  // nullopt on end of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void kill(int signal);  // the child process itself, not its group
  // Waits at most `limit` for the child to end; nullopt when it did not. Once
  // it ended, the rest of its group is killed and it is reaped; later calls
  // return the same status.
  std::optional<int> wait(std::chrono::milliseconds limit);  // the raw wait status

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

// The uid and gid that as_unprivileged_user runs as (nobody/nogroup).
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Every live descendant of this process (read from /proc). A test that ends
// with a non-empty list left something running.
std::vector<pid_t> live_descendants();

// A gtest environment that fails the run when a test binary ends with a
// descendant still alive. Registered by the support library itself.
}  // namespace harbrine::testing
