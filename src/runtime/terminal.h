// Pseudo-terminal sessions: one per service run or runner, owning the
// master end, keeping the last 256 KiB of output with the absolute count of
// bytes received, readable by cursor, writable and resizable by generation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "diagnostics/event.h"
#include "diagnostics/recorder.h"
#include "platform/unique_fd.h"

namespace harbrine {

inline constexpr size_t kTerminalRingBytes = 262144;
inline constexpr std::string_view kRunnerPrefix = "runner:";
// Runners and services share the registry; the prefix alone tells them apart.
inline bool is_runner_id(std::string_view id) {
  return id.size() >= kRunnerPrefix.size() && id.substr(0, kRunnerPrefix.size()) == kRunnerPrefix;
}
// The reader's pace under a flood: wake-ups closer than kTerminalGather
// wait out the rest of it before reading, unless the last read brought at
// least kTerminalLargeRead bytes (the kernel hands a terminal's output over
// about 4 KiB at a time).
inline constexpr std::chrono::microseconds kTerminalGather{500};
inline constexpr size_t kTerminalLargeRead = 1024;
// How long a write may wait for a child that does not read its input.
inline constexpr std::chrono::milliseconds kTerminalWriteLimit{2000};

struct TerminalChunk {
  uint64_t generation = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool reset = false;
  std::vector<uint8_t> bytes;
  bool alive = false;
  int32_t pid = 0;
};

// {"generation", "start", "end", "reset", "data": Base64 of the bytes,
// "alive", "pid"}: one string, however many bytes.
json::Value to_json(const TerminalChunk& chunk);

// A ring of the newest bytes, at most `limit` of them. Its buffer grows with
// what it holds, so a quiet session costs a few kilobytes, not the limit.
class ByteRing {
 public:
  explicit ByteRing(size_t limit) : limit_(limit) {}
  void append(const uint8_t* data, size_t n);
  void clear() { start_ = len_ = 0; }
  size_t size() const { return len_; }
  size_t capacity() const { return buf_.size(); }
  // The bytes from `skip` (0 = oldest retained) to the newest.
  std::vector<uint8_t> copy_from(size_t skip) const;
  // Where the last `lines` lines of the bytes from `skip` begin (as an
  // offset like `skip`): just after the line feed that ends the line before
  // them. Text after the last line feed is a line of its own; a line feed
  // that is the newest byte ends the last line. `skip` when there are no
  // more lines than that.
  size_t lines_start(size_t skip, uint64_t lines) const;

 private:
  void grow(size_t needed);
  uint8_t at(size_t i) const { return buf_[(start_ + i) % buf_.size()]; }
  // The offset of the last `byte` in [from, to), or none.
  std::optional<size_t> find_last(uint8_t byte, size_t from, size_t to) const;

  size_t limit_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t len_ = 0;
};

class TerminalSession {
 public:
  TerminalSession(std::optional<Diagnostics> diagnostics, std::vector<Scope> scopes,
                  std::optional<std::string> run_id, uint64_t generation, platform::UniqueFd master,
                  int32_t pid);

  uint64_t generation() const { return generation_; }
  int32_t pid() const { return pid_; }
  bool alive() const { return alive_.load(); }

  // Builds and records one event of this session (nothing without a
  // diagnostics handle).
  void record(EventKind kind, std::string_view key, std::string_view value, Outcome outcome) const;

 private:
  friend class TerminalSessions;
  friend void pty_reader_loop(std::shared_ptr<TerminalSession> session, platform::UniqueFd reader);

  std::optional<Diagnostics> diagnostics_;
  std::vector<Scope> scopes_;
  std::optional<std::string> run_id_;
  const uint64_t generation_;
  const int32_t pid_;
  std::atomic<bool> alive_{true};
  // The reader has seen the end of the output: every byte is in the ring.
  // The exit watcher marks a session ended before that.
  std::atomic<bool> drained_{false};

  std::mutex writer_mutex_;
  platform::UniqueFd master_;

  std::mutex output_mutex_;
  ByteRing ring_{kTerminalRingBytes};
  uint64_t total_ = 0;
};

// The reader thread's body: polls (the master is non-blocking, a flag its
// duplicates share), reads up to 8 KiB at a time into the ring. EIO after
// the last slave descriptor closed is the end of output, as is end of file.
void pty_reader_loop(std::shared_ptr<TerminalSession> session, platform::UniqueFd reader);

class TerminalSessions {
 public:
  // Set once; a slot already filled keeps its handle.
  void set_diagnostics(Diagnostics diagnostics);

  // Takes ownership of `master` in every outcome.
  Result<uint64_t> register_session(const std::string& id, int32_t pid, platform::UniqueFd master,
                                    std::vector<Scope> scopes, std::optional<std::string> run_id);
  // From `after` to the end, or from the oldest retained byte when `after`
  // lies outside what the ring holds (reset). With `max_lines`, a reply that
  // would hold more lines starts at the last `max_lines` of them instead,
  // also marked reset: a reader never needs what its screen and history
  // cannot show.
  std::optional<TerminalChunk> read(const std::string& id, uint64_t after,
                                    std::optional<uint64_t> max_lines = std::nullopt);
  Status write(const std::string& id, uint64_t generation, const std::vector<uint8_t>& bytes);
  Status resize(const std::string& id, uint64_t generation, uint16_t cols, uint16_t rows);
  void mark_ended(const std::string& id, uint64_t generation);
  std::optional<int32_t> close(const std::string& id);
  std::optional<int32_t> session_pid(const std::string& id);  // ended sessions too
  // The generation of the session `id`, whether it is still marked alive
  // and whether its reader has read all of its output, without copying the
  // output; none when no session has `id`.
  struct SessionState {
    uint64_t generation = 0;
    bool alive = false;
    bool drained = false;
  };
  std::optional<SessionState> session_state(const std::string& id);
  // Whether the session's child leads the terminal's foreground process
  // group (false also when the query fails); none when no session has `id`.
  std::optional<bool> child_in_foreground(const std::string& id);
  std::vector<int32_t> live_runner_sessions();
  void clear_output(const std::string& id);

 private:
  std::optional<Diagnostics> diagnostics() const;
  // The session `id` when it is still of `generation`; a replaced one is
  // recorded as a stale generation. Called with mutex_ held.
  Result<std::shared_ptr<TerminalSession>> current_session(const std::string& id,
                                                           uint64_t generation);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::optional<Diagnostics> diagnostics_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace harbrine
