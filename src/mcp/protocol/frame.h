// Frames of the local socket protocol: one compact JSON value followed by
// exactly one line feed, one request and one reply per connection.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace harbrine::mcp {

enum class FrameError {
  TooLarge,   // more than the limit arrived before a line feed
  Ended,      // the peer's sending direction closed before a line feed
  ReadError,  // the stream failed
};

const char* frame_error_name(FrameError e);

// The state of reading one frame, for callers that drive their own reads
// (blocking, polled or asynchronous): ask for read_size() bytes into
// read_buffer(), hand the count to consume(), repeat until it is not More.
// It never asks for more than limit - held + 1 bytes, so at most limit + 1
// bytes of a frame are ever taken from the stream, and it stops at the first
// line feed (bytes after it in the same read are dropped).
class FrameReader {
 public:
  static constexpr size_t kReadBuffer = 4096;
  enum class Step { More, Done, TooLarge };

  explicit FrameReader(size_t limit) : limit_(limit) {}

  char* read_buffer() { return buffer_.data(); }
  size_t read_size() const;
  // `n` bytes were read into read_buffer(); n must be at least 1 (end of
  // stream is the caller's Ended).
  Step consume(size_t n);
  // The frame without its line feed, once consume() said Done.
  std::string take() { return std::move(frame_); }

 private:
  size_t limit_;
  std::string frame_;
  std::array<char, kReadBuffer> buffer_{};
};

// Reads one frame through `read(char* buf, size_t max)`, which returns the
// count read, 0 at end of stream, or a negative value on failure. The caller
// bounds the whole read by its own deadline inside `read`.
template <class Read>
Result<std::string, FrameError> read_frame(Read&& read, size_t limit) {
  FrameReader reader(limit);
  for (;;) {
    const ssize_t n = read(reader.read_buffer(), reader.read_size());
    if (n < 0) return make_err(FrameError::ReadError);
    if (n == 0) return make_err(FrameError::Ended);
    switch (reader.consume(static_cast<size_t>(n))) {
      case FrameReader::Step::Done:
        return reader.take();
      case FrameReader::Step::TooLarge:
        return make_err(FrameError::TooLarge);
      case FrameReader::Step::More:
        break;
    }
  }
}

// Writes all of `bytes` through `write(const char* buf, size_t n)`, which
// returns the count accepted or a negative value; a partial write continues
// where it stopped, and a write that accepts nothing is a failure.
template <class Write>
bool write_frame(Write&& write, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace harbrine::mcp
