// The process side of an action run: the shell, its two output readers, the
// batches of lines for the page, and the end of the run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "runtime/actions.h"
#include "runtime/ansi.h"
#include "runtime/group_signal.h"
#include "runtime/logs.h"
#include "runtime/shell.h"
#include "runtime/spawn.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

constexpr auto kFlushPeriod = std::chrono::milliseconds(80);
constexpr size_t kReadChunk = 8192;
// A line without a line feed is handed on in pieces of this size, so output
// that never ends a line cannot grow without bound (nor can the ring, which
// counts lines).
constexpr size_t kLineLimit = size_t{64} << 10;

std::mutex seam_mutex;
std::function<void(const std::string&)> spawn_seam;

void run_spawn_seam(const std::string& action_id) {
  auto seam = with_lock(seam_mutex, [] { return spawn_seam; });
  if (seam) seam(action_id);
}

// The lines two readers have produced since the last flush.
class LogBatch {
 public:
  void push(LogLine line) {
    with_lock(mutex_, [&] { lines_.push_back(std::move(line)); });
  }
  std::vector<LogLine> take() {
    return with_lock(mutex_, [&] { return std::exchange(lines_, {}); });
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Emits the batch every 80 ms, the first tick at once. Ticks and the stop run
// on one strand, so the last batch never overtakes an earlier one.
class LogFlushLoop : public std::enable_shared_from_this<LogFlushLoop> {
 public:
  LogFlushLoop(const asio::any_io_executor& executor, AppPtr app, std::string key,
               std::shared_ptr<LogBatch> batch)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        app_(std::move(app)),
        key_(std::move(key)),
        batch_(std::move(batch)) {}

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->tick(); });
  }

  // Ends the loop, emits what is left, then runs `then` on the strand.
  void stop(std::function<void()> then) {
    asio::post(strand_, [self = shared_from_this(), then = std::move(then)] {
      self->stopped_ = true;
      self->timer_.cancel();
      emit_service_log(*self->app_, self->key_, self->batch_->take());
      then();
    });
  }

 private:
  void tick() {
    if (stopped_) return;
    emit_service_log(*app_, key_, batch_->take());
    timer_.expires_after(kFlushPeriod);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->tick();
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  AppPtr app_;
  std::string key_;
  std::shared_ptr<LogBatch> batch_;
  bool stopped_ = false;
};

// One spawned run until its end: the leader's exit and the end of both
// outputs, in any order.
struct RunningAction : std::enable_shared_from_this<RunningAction> {
  RunningAction(ManagerPtr m, AppPtr a, std::string id, std::string run, int32_t p,
                std::shared_ptr<LeaderMark> mark, int fd)
      : manager(std::move(m)),
        app(std::move(a)),
        action_id(std::move(id)),
        run_id(std::move(run)),
        pid(p),
        leader(std::move(mark)),
        pidfd(manager->executor(), fd) {}

  ManagerPtr manager;
  AppPtr app;
  std::string action_id;
  std::string run_id;
  int32_t pid;
  std::shared_ptr<LeaderMark> leader;
  asio::posix::stream_descriptor pidfd;
  std::shared_ptr<LogBatch> batch = std::make_shared<LogBatch>();
  std::shared_ptr<LogFlushLoop> flush;
  ExitStatus exit;
  std::atomic<int> pending{3};  // the exit and the two readers

  void part_done() {
    if (pending.fetch_sub(1) == 1) finish();
  }

  void wait_exit() {
    // Read without reaping: the group id stays this run's until the group
    // is forgotten below.
    async_wait_exit(pidfd, [self = shared_from_this()](const ExitStatus& ended) {
      self->exit = ended;
      self->part_done();
    });
  }

  void reap_leader() {
    with_lock(leader->mutex, [&] {
      reap(pidfd.native_handle());
      leader->reaped = true;
    });
    std::error_code ignored;
    pidfd.close(ignored);
  }

  void finish() {
    manager->with_action_runs([&](ActionRunTable& runs) {
      auto it = runs.find(action_id);
      if (it != runs.end() && it->second.run_id == run_id) it->second.pgid.reset();
    });
    reap_leader();
    flush->stop([self = shared_from_this()] {
      const std::string note = self->exit.exit_code
                                   ? "finished with code " + std::to_string(*self->exit.exit_code)
                                   : std::string("terminated by signal");
      append_system_log_line(self->manager->logs(), *self->app, self->action_id, note);
      finish_action_run(*self->manager, *self->app, self->action_id, self->run_id,
                        self->exit.exit_code);
    });
  }
};

class OutputReader : public std::enable_shared_from_this<OutputReader> {
 public:
  OutputReader(std::shared_ptr<RunningAction> run, std::string stream, int fd)
      : run_(std::move(run)), stream_(std::move(stream)), pipe_(run_->manager->executor(), fd) {}

  void read() {
    pipe_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const std::error_code& ec, size_t n) { self->on_read(ec, n); });
  }

 private:
  void on_read(const std::error_code& ec, size_t n) {
    if (n > 0) {
      const size_t scanned = pending_.size();
      pending_.append(buffer_.data(), n);
      take_lines(scanned);
    }
    if (!ec) return read();
    // End of file hands on the last line without its line feed; any other
    // error ends this stream only.
    if (ec == asio::error::eof && !pending_.empty()) deliver(pending_);
    pending_.clear();
    std::error_code ignored;
    pipe_.close(ignored);
    auto run = std::move(run_);
    run->part_done();
  }

  void take_lines(size_t from) {
    size_t start = 0;
    for (size_t nl = pending_.find('\n', from); nl != std::string::npos;
         nl = pending_.find('\n', start)) {
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      deliver(line);
      start = nl + 1;
    }
    pending_.erase(0, start);
    // The byte after the cut must be known to tell whether it continues a
    // character: back over at most three continuation bytes.
    while (pending_.size() > kLineLimit) {
      size_t cut = kLineLimit;
      for (int i = 0; i < 3 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80; ++i) {
        --cut;
      }
      deliver(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
    }
  }

  void deliver(std::string_view raw) {
    // Bytes that are not UTF-8 become U+FFFD and the stream goes on.
    const std::string valid = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
    AnsiLine parsed = parse_ansi_spans(valid, style_);
    LogLine line{stream_, std::move(parsed.text), std::move(parsed.spans), now_unix_ms()};
    append_log_line(run_->manager->logs(), run_->action_id, line);
    run_->batch->push(std::move(line));
  }

  std::shared_ptr<RunningAction> run_;
  std::string stream_;
  asio::posix::stream_descriptor pipe_;
  std::array<char, kReadChunk> buffer_{};
  std::string pending_;
  AnsiStyle style_;
};

std::string action_folder(std::string_view path) {
  const std::string_view trimmed = trim_unicode_white_space(path);
  return trimmed.empty() ? std::string() : expand_tilde(trimmed);
}

// A run that ended before its output was read: no further line.
void end_unwatched(const ManagerPtr& manager, const AppPtr& app, const std::string& action_id,
                   const std::string& run_id) {
  finish_action_run(*manager, *app, action_id, run_id, std::nullopt);
}

}  // namespace

void set_action_spawn_seam(std::function<void(const std::string& action_id)> seam) {
  with_lock(seam_mutex, [&] { spawn_seam = std::move(seam); });
}

void run_action_process(const ManagerPtr& manager, const AppPtr& app, ProjectAction action,
                        std::string run_id) {
  ProcessManager& m = *manager;
  const std::string& id = action.id;
  append_system_log_line(m.logs(), *app, id, "running `" + action.command + "`");

  ProcessSpec spec;
  spec.program = login_shell_path();
  spec.args = {"-lc", action.command};
  spec.cwd = action_folder(action.path);

  if (m.quitting()) return end_unwatched(manager, app, id, run_id);

  const auto failed = [&](const std::string& error) {
    append_system_log_line(m.logs(), *app, id, "failed to run `" + action.command + "`: " + error);
    end_unwatched(manager, app, id, run_id);
  };
  platform::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) return failed(last_os_error());
  int out_fds[2];
  int err_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) return failed(last_os_error());
  platform::UniqueFd out_read(out_fds[0]);
  platform::UniqueFd out_write(out_fds[1]);
  if (pipe2(err_fds, O_CLOEXEC) != 0) return failed(last_os_error());
  platform::UniqueFd err_read(err_fds[0]);
  platform::UniqueFd err_write(err_fds[1]);

  auto child = spawn_piped(spec, null_in.get(), out_write.get(), err_write.get());
  null_in.reset();
  out_write.reset();
  err_write.reset();
  if (!child) return failed(child.error());
  run_spawn_seam(id);

  const int32_t pid = child->pid;
  auto leader = std::make_shared<LeaderMark>();
  const bool recorded = m.with_action_runs([&](ActionRunTable& runs) {
    auto it = runs.find(id);
    if (m.quitting() || it == runs.end()) return false;
    ActionRunEntry& r = it->second;
    if (r.run_id != run_id || !r.running || r.cancelled) return false;
    r.pgid = pid;
    r.leader = leader;
    if (r.run_operation) r.run_operation->record(Outcome::Accepted);
    return true;
  });

  auto run = std::make_shared<RunningAction>(manager, app, id, run_id, pid, std::move(leader),
                                             child->pidfd.release());
  if (!recorded) {
    // Stopped, replaced or quitting while the shell was being spawned: its
    // group goes at once (the leader is not reaped yet), and nothing more is
    // logged.
    (void)signal_group(pid, SIGKILL);
    async_wait_exit(run->pidfd, [run](const ExitStatus&) {
      run->reap_leader();
      end_unwatched(run->manager, run->app, run->action_id, run->run_id);
    });
    return;
  }

  run->flush = std::make_shared<LogFlushLoop>(m.executor(), app, id, run->batch);
  std::make_shared<OutputReader>(run, "stdout", out_read.release())->read();
  std::make_shared<OutputReader>(run, "stderr", err_read.release())->read();
  run->flush->start();
  run->wait_exit();
}

}  // namespace harbrine
