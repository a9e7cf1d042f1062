/*
 * Keeps the recent output of each pseudo-terminal in a bounded ring and carries input, size
 * changes and queries to it. A detached reader thread for each session fills the ring and counts
 * the bytes ever read; callers poll with an offset into that count and learn from the reset mark
 * when bytes were passed over. The registry lock guards the id table, the output lock guards ring
 * and count, and the writer lock guards use of the master descriptor. The output lock may be taken
 * under the registry lock, the writer lock after its release. Generations keep a caller of a
 * replaced session from writing to its successor.
 */
#include "runtime/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/fatal.h"
#include "core/os_error.h"
#include "runtime/group_signal.h"
#include "runtime/pty.h"

namespace harbrine {

json::Value to_json(const TerminalChunk& chunk) {
  json::Object o;
  o.push_back({"generation", chunk.generation});
  o.push_back({"start", chunk.start});
  o.push_back({"end", chunk.end});
  o.push_back({"reset", chunk.reset});
  // Terminal output is raw bytes and a chunk can begin or end inside a UTF-8 sequence, so it
  // travels as base64 rather than as text.
  o.push_back(
      {"data", base64_encode(std::string_view(reinterpret_cast<const char*>(chunk.bytes.data()),
                                              chunk.bytes.size()))});
  o.push_back({"alive", chunk.alive});
  o.push_back({"pid", static_cast<int64_t>(chunk.pid)});
  return json::Value(std::move(o));
}

// Doubles the buffer from at least 4096 bytes until it holds `needed`, then cuts it to the limit:
// from 4096 with 10000 needed it goes to 8192, then 16384. The caller must keep `needed` within
// the limit, or the cut would leave too little room.
void ByteRing::grow(size_t needed) {
  size_t size = std::max<size_t>(buf_.size() * 2, 4096);
  while (size < needed) size *= 2;
  size = std::min(size, limit_);
  std::vector<uint8_t> next(size);
  if (len_ > 0) {
    // The content may wrap around the end of the old buffer. Copying the two pieces in order puts
    // the oldest byte at index 0, which is why the start is reset below.
    const size_t first = std::min(len_, buf_.size() - start_);
    std::memcpy(next.data(), buf_.data() + start_, first);
    std::memcpy(next.data() + first, buf_.data(), len_ - first);
  }
  buf_.swap(next);
  start_ = 0;
}

void ByteRing::append(const uint8_t* data, size_t n) {
  if (n == 0) return;
  // Growth stops at the limit; from then on new bytes overwrite the oldest ones.
  if (len_ + n > buf_.size() && buf_.size() < limit_) grow(std::min(limit_, len_ + n));
  const size_t cap = buf_.size();
  // A limit of zero leaves no buffer: the bytes are dropped, and the remainder operations below
  // never divide by zero.
  if (cap == 0) return;
  // Input at least as large as the buffer replaces the whole content, and its last `cap` bytes are
  // what remains. Below this point n is smaller than cap, so one wrap is enough.
  if (n >= cap) {
    std::memcpy(buf_.data(), data + (n - cap), cap);
    start_ = 0;
    len_ = cap;
    return;
  }
  // With cap 8, start 2 and length 5, four new bytes go to index 7 and then 0 to 2. The length
  // would be 9, so the start moves on by one to 3 and the length stays 8.
  size_t write_at = (start_ + len_) % cap;
  const size_t first = std::min(n, cap - write_at);
  std::memcpy(buf_.data() + write_at, data, first);
  std::memcpy(buf_.data(), data + first, n - first);
  len_ += n;
  if (len_ > cap) {
    start_ = (start_ + (len_ - cap)) % cap;
    len_ = cap;
  }
}

std::vector<uint8_t> ByteRing::copy_from(size_t skip) const {
  // Offsets count from the oldest byte held. This also covers an empty ring, whose capacity may be
  // zero.
  if (skip >= len_) return {};
  const size_t cap = buf_.size();
  const size_t n = len_ - skip;
  std::vector<uint8_t> out(n);
  const size_t from = (start_ + skip) % cap;
  const size_t first = std::min(n, cap - from);
  std::memcpy(out.data(), buf_.data() + from, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

// Takes and returns offsets from the oldest byte, with `to` excluded and at most the ring's
// length. With cap 8, start 6 and the range 0 to 5, offsets 0 and 1 lie at the end of the buffer
// and 2 to 4 at its front; a hit at front index 1 is offset 0 + 2 + 1 = 3.
std::optional<size_t> ByteRing::find_last(uint8_t byte, size_t from, size_t to) const {
  if (from >= to) return std::nullopt;
  const size_t cap = buf_.size();
  // The range in buffer order: up to two pieces, the later one first.
  const size_t a = (start_ + from) % cap;
  const size_t n = to - from;
  const size_t first = std::min(n, cap - a);
  if (n > first) {
    if (const void* hit = memrchr(buf_.data(), byte, n - first)) {
      return from + first + static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf_.data());
    }
  }
  if (const void* hit = memrchr(buf_.data() + a, byte, first)) {
    return from + static_cast<size_t>(static_cast<const uint8_t*>(hit) - (buf_.data() + a));
  }
  return std::nullopt;
}

// Finds where the last `lines` lines begin, without going back before `skip`. With fewer lines
// than asked for the answer is `skip`; with zero lines it is the end, so nothing is copied.
size_t ByteRing::lines_start(size_t skip, uint64_t lines) const {
  if (skip >= len_) return skip;
  // A final line feed closes the last line and does not open an empty one. For "a\nb\nc\n" and two
  // lines the scan begins at 5, finds feeds at 3 and 1, and returns 2, the start of "b".
  size_t scan = at(len_ - 1) == '\n' ? len_ - 1 : len_;
  size_t begin = len_;
  for (uint64_t k = 0; k < lines; ++k) {
    const std::optional<size_t> feed = find_last('\n', skip, scan);
    if (!feed) return skip;
    scan = *feed;
    begin = *feed + 1;
  }
  return begin;
}

TerminalSession::TerminalSession(std::optional<Diagnostics> diagnostics, std::vector<Scope> scopes,
                                 std::optional<std::string> run_id, uint64_t generation,
                                 platform::UniqueFd master, int32_t pid)
    : diagnostics_(std::move(diagnostics)),
      scopes_(std::move(scopes)),
      run_id_(std::move(run_id)),
      generation_(generation),
      pid_(pid),
      master_(std::move(master)) {}

// Takes none of the locks used here, so it can be called with or without the registry lock. A
// session without diagnostics records nothing.
void TerminalSession::record(EventKind kind, std::string_view key, std::string_view value,
                             Outcome outcome) const {
  if (!diagnostics_) return;
  Event event(kind, scopes_);
  event.fact(std::string(key), std::string(value)).generation(generation_).with_outcome(outcome);
  event.with_severity(outcome == Outcome::Failed ? Severity::Error : Severity::Info);
  if (run_id_) event.with_run(*run_id_);
  record_event(*diagnostics_, std::move(event));
}

// Runs on a thread of its own. Its share of the session and its duplicate of the descriptor let it
// read on after the session was closed or replaced in the registry, until the terminal's output
// ends or fails.
void pty_reader_loop(std::shared_ptr<TerminalSession> session, platform::UniqueFd reader) {
  std::vector<uint8_t> buf(8192);
  // The descriptor is non-blocking (the flag is shared with the writer's):
  // wait until there is something to read.
  const auto wait_readable = [&] {
    pollfd p{reader.get(), POLLIN, 0};
    // An interrupted poll counts as readable: the next read then finds nothing and comes back here
    // to wait. A hang-up also wakes the poll, and the read reports it.
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      session->record(EventKind::TerminalTransportError, "category", "read", Outcome::Failed);
      return false;
    }
    return true;
  };
  // Begins at the clock's epoch, so the first short read normally sees a long gap and does not
  // sleep.
  auto woke = std::chrono::steady_clock::time_point{};
  for (;;) {
    // Read first and wait only when nothing is there: a busy service then
    // costs one system call per buffer, not two.
    const ssize_t n = ::read(reader.get(), buf.data(), buf.size());
    if (n > 0) {
      // Ring and count change under one lock, because a read derives the oldest offset from their
      // difference.
      with_lock(session->output_mutex_, [&] {
        session->ring_.append(buf.data(), static_cast<size_t>(n));
        session->total_ += static_cast<uint64_t>(n);
      });
      // A large read leaves more waiting most likely: read on at once, so
      // a fast writer never waits for us.
      if (static_cast<size_t>(n) >= kTerminalLargeRead) continue;
      // A short read has most likely taken everything: an idle service's
      // line then costs a read and a poll, not a second read told to wait.
      // A flood of short lines comes a few dozen bytes per wake-up, each a
      // read and a poll: once wake-ups come back to back, the output
      // gathers for a moment first, which costs the writer nothing while
      // the kernel's buffer has room.
      const auto since = std::chrono::steady_clock::now() - woke;
      if (since < kTerminalGather) std::this_thread::sleep_for(kTerminalGather - since);
      if (!wait_readable()) break;
      woke = std::chrono::steady_clock::now();
      continue;
    }
    if (n == 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_readable()) break;
      continue;
    }
    if (errno == EINTR) continue;
    // EIO: every slave descriptor is closed, which is how Linux reports the
    // end of a terminal's output.
    if (errno != EIO) {
      session->record(EventKind::TerminalTransportError, "category", "read", Outcome::Failed);
    }
    break;
  }
  // Set after the last bytes went into the ring, so whoever sees it can take the remaining output
  // as complete. It is set before the session is marked as no longer alive.
  session->drained_.store(true);
  session->alive_.store(false);
  session->record(EventKind::TerminalLifecycle, "state", "ended", Outcome::Observed);
}

void TerminalSessions::set_diagnostics(Diagnostics diagnostics) {
  with_lock(mutex_, [&] {
    // The first value stays. A session copies it when registered, so sessions registered earlier
    // have no diagnostics.
    if (!diagnostics_) diagnostics_ = std::move(diagnostics);
  });
}

std::optional<Diagnostics> TerminalSessions::diagnostics() const {
  return with_lock(mutex_, [&] { return diagnostics_; });
}

// The steps that can fail come before the table is touched, so a failed registration leaves the
// id's former session in place. The master descriptor belongs to this call and is closed on
// failure.
Result<uint64_t> TerminalSessions::register_session(const std::string& id, int32_t pid,
                                                    platform::UniqueFd master,
                                                    std::vector<Scope> scopes,
                                                    std::optional<std::string> run_id) {
  if (const int err = pty_fault_fires(PtyOp::RegisterSession)) {
    return fail(os_error_text(err));
  }
  // One counter serves all ids, so two sessions do not share a generation; a registration that
  // fails further down leaves a gap.
  const uint64_t generation = counter_.fetch_add(1) + 1;
  auto diag = diagnostics();
  // The reader gets its own descriptor, numbered 3 or higher to stay clear of the standard streams
  // and closed on exec so that child programs do not inherit it.
  platform::UniqueFd reader(fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader.valid()) return fail(last_os_error());
  // Writes must not block the command thread on a child that stops reading;
  // the flag is shared with the reader's duplicate, which polls first.
  const int flags = fcntl(master.get(), F_GETFL);
  if (flags < 0 || fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(last_os_error());
  }
  auto session = std::make_shared<TerminalSession>(
      std::move(diag), std::move(scopes), std::move(run_id), generation, std::move(master), pid);
  try {
    // The reader may already be filling the ring before the session is in the table; the first
    // read then finds that output.
    std::thread(pty_reader_loop, session, std::move(reader)).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  std::shared_ptr<TerminalSession> old = with_lock(mutex_, [&] {
    auto& slot = sessions_[id];
    // A new id yields an empty slot, hence "created". A replaced session is handed out of the
    // lock, so this reference to it is dropped after the lock is released.
    return std::exchange(slot, session);
  });
  session->record(EventKind::TerminalLifecycle, "state", old ? "replaced" : "created",
                  Outcome::Observed);
  return generation;
}

std::optional<TerminalChunk> TerminalSessions::read(const std::string& id, uint64_t after,
                                                    std::optional<uint64_t> max_lines) {
  return with_lock(mutex_, [&]() -> std::optional<TerminalChunk> {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    TerminalSession& s = *it->second;
    TerminalChunk chunk;
    bool reset = false;
    with_lock(s.output_mutex_, [&] {
      // With 10000 bytes counted and 4096 held, the oldest offset is 5904. A caller at 5000 has
      // missed bytes and restarts at 5904; one beyond the end has an offset from another session
      // and restarts too.
      const uint64_t oldest = s.total_ - s.ring_.size();
      const uint64_t end = s.total_;
      uint64_t cursor = after;
      if (after < oldest || after > end) {
        cursor = oldest;
        reset = true;
      }
      size_t skip = static_cast<size_t>(cursor - oldest);
      bool cut = false;
      if (max_lines) {
        const size_t from = s.ring_.lines_start(skip, *max_lines);
        // A cut to the last lines also passes over bytes, so the chunk is marked as a reset. The
        // event below is recorded for a lost offset alone.
        cut = from > skip;
        skip = from;
      }
      chunk.start = oldest + skip;
      chunk.end = end;
      chunk.bytes = s.ring_.copy_from(skip);
      chunk.reset = reset || cut;
    });
    chunk.generation = s.generation_;
    chunk.pid = s.pid_;
    chunk.alive = s.alive_.load();
    if (reset) s.record(EventKind::TerminalLifecycle, "state", "reset", Outcome::Observed);
    return chunk;
  });
}

// The caller must hold the registry lock, since the table is read here without taking it. A caller
// holding generation 4 is refused once 5 is in place, so its input does not reach the new process.
Result<std::shared_ptr<TerminalSession>> TerminalSessions::current_session(const std::string& id,
                                                                           uint64_t generation) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail("terminal session is unavailable");
  TerminalSession& s = *it->second;
  if (s.generation_ != generation) {
    s.record(EventKind::TerminalTransportError, "category", "stale_generation", Outcome::Failed);
    return fail("terminal session was replaced");
  }
  return it->second;
}

Status TerminalSessions::write(const std::string& id, uint64_t generation,
                               const std::vector<uint8_t>& bytes) {
  // The checks hold the registry lock; the write itself holds only the
  // session's writer lock, so a slow child never stalls the registry.
  std::shared_ptr<TerminalSession> session;
  Status checked = with_lock(mutex_, [&]() -> Status {
    auto current = current_session(id, generation);
    if (!current) return fail(current.error());
    TerminalSession& s = **current;
    if (!s.alive_.load()) {
      s.record(EventKind::TerminalTransportError, "category", "write", Outcome::Failed);
      return fail("terminal session has ended");
    }
    session = *current;
    return {};
  });
  // An empty write still reports a missing, replaced or ended session, but does not queue for the
  // writer lock.
  if (!checked || bytes.empty()) return checked;

  // Taken before the writer lock, so time spent behind another write counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + kTerminalWriteLimit;
  std::optional<std::string> error =
      with_lock(session->writer_mutex_, [&]() -> std::optional<std::string> {
        size_t done = 0;
        // The terminal may accept part of the input at a time. After an error or a timeout, the
        // bytes already accepted stay with it.
        while (done < bytes.size()) {
          const ssize_t n =
              ::write(session->master_.get(), bytes.data() + done, bytes.size() - done);
          if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
          }
          // Treated as an error, since trying again without progress could loop forever.
          if (n == 0) return os_error_text(EIO);
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return std::string("terminal write timed out");
          pollfd p{session->master_.get(), POLLOUT, 0};
          // The remaining time was rounded down, so one millisecond is added: 12.7 ms becomes 12
          // and then 13, and the poll ends after the deadline instead of just before it.
          if (poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            return last_os_error();
          }
        }
        return std::nullopt;
      });
  if (error) {
    session->record(EventKind::TerminalTransportError, "category", "write", Outcome::Failed);
    return fail(*error);
  }
  return {};
}

Status TerminalSessions::resize(const std::string& id, uint64_t generation, uint16_t cols,
                                uint16_t rows) {
  // The checks under the registry lock; the writer lock, which a write to a
  // child that reads nothing holds for up to its limit, only after it.
  auto found = with_lock(mutex_, [&]() -> Result<std::shared_ptr<TerminalSession>> {
    auto current = current_session(id, generation);
    if (!current) return fail(current.error());
    // Checked after the generation, so a caller of a replaced session hears about that first. A
    // zero size never reaches the terminal.
    if (cols == 0 || rows == 0) {
      (*current)->record(EventKind::TerminalTransportError, "category", "resize", Outcome::Failed);
      return fail("terminal size must be positive");
    }
    return current;
  });
  if (!found) return fail(found.error());
  TerminalSession& s = **found;
  const int fd = with_lock(s.writer_mutex_, [&] { return s.master_.get(); });
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  // The kernel tells the terminal's foreground group about a changed size. The signal sent
  // afterwards goes to the child's own group, which need not be the foreground one.
  if (ioctl(fd, TIOCSWINSZ, &size) != 0) {
    const std::string text = last_os_error();
    s.record(EventKind::TerminalTransportError, "category", "resize", Outcome::Failed);
    return fail(text);
  }
  (void)signal_group(s.pid_, SIGWINCH);
  return {};
}

// A late notice for a replaced generation is ignored, so it cannot end the successor. The session
// stays in the table: writes are refused, while its output can still be read.
void TerminalSessions::mark_ended(const std::string& id, uint64_t generation) {
  with_lock(mutex_, [&] {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->generation_ != generation) return;
    it->second->alive_.store(false);
    it->second->record(EventKind::TerminalLifecycle, "state", "ended", Outcome::Observed);
  });
}

// Gives up the registry's share and returns the pid without signalling it; the reader thread keeps
// the session until the terminal's output ends.
std::optional<int32_t> TerminalSessions::close(const std::string& id) {
  std::shared_ptr<TerminalSession> removed = with_lock(mutex_, [&] {
    std::shared_ptr<TerminalSession> out;
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      out = std::move(it->second);
      sessions_.erase(it);
    }
    return out;
  });
  if (!removed) return std::nullopt;
  removed->record(EventKind::TerminalLifecycle, "state", "ended", Outcome::Observed);
  return removed->pid_;
}

std::optional<int32_t> TerminalSessions::session_pid(const std::string& id) {
  return with_lock(mutex_, [&]() -> std::optional<int32_t> {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second->pid_;
  });
}

std::optional<TerminalSessions::SessionState> TerminalSessions::session_state(
    const std::string& id) {
  return with_lock(mutex_, [&]() -> std::optional<SessionState> {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    const TerminalSession& s = *it->second;
    // The two flags differ after mark_ended: the session is no longer alive while its reader may
    // still be collecting output.
    return SessionState{s.generation_, s.alive_.load(), s.drained_.load()};
  });
}

std::optional<bool> TerminalSessions::child_in_foreground(const std::string& id) {
  // As for a resize: the writer lock is taken after the registry's, not
  // under it, and held across the query so the descriptor stays this
  // session's.
  std::shared_ptr<TerminalSession> session = with_lock(mutex_, [&] {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  });
  if (!session) return std::nullopt;
  const pid_t group =
      with_lock(session->writer_mutex_, [&] { return tcgetpgrp(session->master_.get()); });
  // The child leads its own group, so its pid is also its group id. A shell with pid 500 at its
  // prompt gives true; while it runs a job in group 512 the answer is false, as it is when the
  // query fails.
  return group > 0 && group == session->pid_;
}

std::vector<int32_t> TerminalSessions::live_runner_sessions() {
  return with_lock(mutex_, [&] {
    std::vector<int32_t> out;
    for (const auto& [id, s] : sessions_) {
      // An ended runner can still be in the table for its output, so the alive flag is checked as
      // well as the id.
      if (is_runner_id(id) && s->alive_.load()) {
        out.push_back(s->pid_);
      }
    }
    return out;
  });
}

void TerminalSessions::clear_output(const std::string& id) {
  with_lock(mutex_, [&] {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // The byte count stays, so offsets keep rising. With 10000 counted, a caller at 9000 gets a
    // reset to 10000, and one already at 10000 goes on without noticing.
    with_lock(it->second->output_mutex_, [&] { it->second->ring_.clear(); });
  });
}

}  // namespace harbrine
