#include "runtime/runners.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "diagnostics/event.h"
#include "runtime/group_signal.h"
#include "runtime/pty.h"
#include "runtime/session_members.h"
#include "runtime/shell.h"
#include "runtime/spawn.h"
#include "runtime/stop.h"

namespace harbrine {
namespace {

// How long a shell whose session could not be registered has before SIGKILL.
constexpr std::chrono::seconds kUnregisteredGrace{5};

using ChildPtr = std::shared_ptr<SpawnedChild>;

// Reaps the shell under its mark, so a delayed signal that checks the mark
// never reaches a group that reused the id.
void reap_marked(const SpawnedChild& child, LeaderMark& leader) {
  with_lock(leader.mutex, [&] {
    reap(child.pidfd.get());
    leader.reaped = true;
  });
}

// Waits for the shell without reaping it, so whatever is left of its group
// can still be signalled by id; then ends the session and reaps.
void runner_wait_thread(const ChildPtr& child, ProcessManager& manager, const std::string& id,
                        uint64_t generation, int32_t pid,
                        const std::shared_ptr<LeaderMark>& leader) {
  peek_exit(child->pidfd.get());
  (void)signal_group(pid, SIGTERM);
  manager.terminals().mark_ended(id, generation);
  reap_marked(*child, *leader);
}

// The shell of a failed registration lost its terminal; it is killed and
// reaped here, the leader kept unreaped until after the kill.
void runner_kill_after_grace(const ChildPtr& child, int32_t pid, std::chrono::milliseconds grace) {
  std::this_thread::sleep_for(grace);
  (void)signal_group(pid, SIGKILL);
  reap(child->pidfd.get());
  child->pidfd.reset();
}

}  // namespace

json::Value write_runner_session_json(const RunnerSession& session) {
  json::Object o;
  o.push_back({"id", session.id});
  o.push_back(
      {"project_id", session.project_id ? json::Value(*session.project_id) : json::Value()});
  o.push_back({"n", static_cast<uint64_t>(session.n)});
  o.push_back({"cwd", session.cwd});
  return json::Value(std::move(o));
}

Result<std::string> read_runner_cwd(ProcessManager& manager, const std::string& session_id) {
  const std::optional<int32_t> pid = manager.terminals().session_pid(session_id);
  if (!pid) return fail("terminal is unavailable");
  // The link is read as it is: a process that has ended (a zombie too) or
  // whose link may not be read has no folder to tell.
  const std::string link = "/proc/" + std::to_string(*pid) + "/cwd";
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return fail("cannot inspect shell folder");
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return lossy_utf8(target);
    }
    target.resize(target.size() * 2);
  }
}

std::optional<RunnerSession> runner_session_record(ProcessManager& manager,
                                                   const std::string& runner_id,
                                                   const RunnerRecord& record) {
  auto cwd = read_runner_cwd(manager, runner_id);
  if (!cwd) return std::nullopt;
  return RunnerSession{runner_id, record.project_id, record.n, std::move(*cwd)};
}

Status start_runner(const ManagerPtr& manager, const std::string& id, const std::string& path,
                    std::optional<std::string> project_id, uint32_t n) {
  auto permit = manager->admission().admit(AdmissionKind::Launch);
  if (!permit) return fail(permit.error());
  // The lifecycle lock goes before the permit.
  std::unique_lock<std::mutex> lifecycle = manager->lock_lifecycle();
  if (manager->quitting()) return fail("application is quitting");
  if (!is_runner_id(id)) return fail("invalid runner id");
  TerminalSessions& terminals = manager->terminals();
  if (terminals.session_pid(id)) return fail("terminal already exists");
  const std::string folder = expand_tilde(path);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("folder is not available");

  auto pty = open_pty_pair();
  if (!pty) return fail(pty.error());
  ProcessSpec spec;
  spec.program = user_shell();
  spec.args = {"-il"};
  spec.cwd = folder;
  spec.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  auto spawned = spawn_on_pty(spec, *pty);
  pty->child_stdin.reset();
  pty->child_stdout.reset();
  pty->child_stderr.reset();
  if (!spawned) return fail(spawned.error());
  const auto child = std::make_shared<SpawnedChild>(std::move(*spawned));
  const int32_t pid = child->pid;

  std::vector<Scope> scopes{Scope(ScopeKind::Terminal, id)};
  if (project_id) scopes.emplace_back(ScopeKind::Project, *project_id);
  auto generation = terminals.register_session(id, pid, std::move(pty->master), std::move(scopes),
                                               new_operation_id());
  if (!generation) {
    (void)signal_group(pid, SIGTERM);
    const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kUnregisteredGrace);
    if (!manager->detached_threads().start(
            [child, pid, grace] { runner_kill_after_grace(child, pid, grace); })) {
      runner_kill_after_grace(child, pid, std::chrono::milliseconds(0));
    }
    return fail(generation.error());
  }

  auto leader = std::make_shared<LeaderMark>();
  manager->with_runners([&](RunnerTable& runners) {
    runners.insert_or_assign(id, RunnerRecord{std::move(project_id), n, pid, leader});
  });
  Status waiting = manager->detached_threads().start(
      [child, manager, id, generation = *generation, pid, leader] {
        runner_wait_thread(child, *manager, id, generation, pid, leader);
      });
  if (!waiting) {
    // Nothing would reap the shell: it goes now, with its session and record.
    signal_unreaped_group(leader, pid, SIGKILL);
    reap_marked(*child, *leader);
    terminals.close(id);
    manager->with_runners([&](RunnerTable& runners) { runners.erase(id); });
    return fail(waiting.error());
  }
  return {};
}

void stop_runner(ProcessManager& manager, const std::string& id) {
  std::unique_lock<std::mutex> lifecycle = manager.lock_lifecycle();
  if (!is_runner_id(id)) return;
  std::optional<RunnerRecord> record = manager.with_runners([&](RunnerTable& runners) {
    std::optional<RunnerRecord> out;
    if (auto it = runners.find(id); it != runners.end()) {
      out = std::move(it->second);
      runners.erase(it);
    }
    return out;
  });
  // The record's mark only when it is this shell's.
  const std::optional<int32_t> shell = manager.terminals().session_pid(id);
  std::shared_ptr<LeaderMark> leader;
  if (shell && record && record->pid == *shell) leader = record->leader;
  // The shell's session is looked for before its terminal closes: the
  // hang-up may end the shell at once, and an ended shell's jobs are left
  // alone. The lifecycle lock keeps the session the same meanwhile.
  auto session = std::make_shared<const SessionMembers>(shell ? stopping_session(*shell, leader)
                                                              : SessionMembers());
  const std::optional<int32_t> pid = manager.terminals().close(id);
  if (!pid) return;
  signal_unreaped_group(leader, *pid, SIGTERM);
  session->signal(SIGTERM);
  const int32_t group = *pid;
  if (!manager.detached_threads().start(
          [group, leader, session] { kill_group_after_grace(group, leader, *session); })) {
    signal_unreaped_group(leader, group, SIGKILL);
    session->signal(SIGKILL);
  }
}

json::Value runner_sessions(ProcessManager& manager) {
  // Copied first: the folders are read without the lock that starts and
  // stops take.
  std::vector<std::pair<std::string, RunnerRecord>> records =
      manager.with_runners([](const RunnerTable& runners) {
        return std::vector<std::pair<std::string, RunnerRecord>>(runners.begin(), runners.end());
      });
  json::Array out;
  for (const auto& [id, record] : records) {
    if (auto session = runner_session_record(manager, id, record)) {
      out.push_back(write_runner_session_json(*session));
    }
  }
  return json::Value(std::move(out));
}

Result<std::string> runner_cwd(ProcessManager& manager, const std::string& id) {
  return read_runner_cwd(manager, id);
}

std::string runner_cd_text(std::string_view folder) {
  std::string text = "cd -- '";
  for (char c : folder) {
    if (c == '\'') {
      text += "'\\''";
    } else {
      text += c;
    }
  }
  text += "'\n";
  return text;
}

Status runner_cd(ProcessManager& manager, const std::string& id, uint64_t generation,
                 const std::string& path) {
  const std::string expanded = expand_tilde(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(expanded.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(last_os_error());
  const std::string canonical(resolved.get());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("folder is not a directory");
  }
  TerminalSessions& terminals = manager.terminals();
  if (!terminals.session_pid(id)) return fail("terminal is unavailable");
  const std::optional<bool> foreground = terminals.child_in_foreground(id);
  if (!foreground) return fail("terminal is unavailable");
  if (!*foreground) return fail("finish the foreground command before changing folder");
  const std::string text = runner_cd_text(lossy_utf8(canonical));
  return terminals.write(id, generation, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace harbrine
