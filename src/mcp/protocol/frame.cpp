#include "mcp/protocol/frame.h"

#include <algorithm>
#include <cstring>

namespace harbrine::mcp {

const char* frame_error_name(FrameError e) {
  switch (e) {
    case FrameError::TooLarge:
      return "too large";
    case FrameError::Ended:
      return "ended";
    case FrameError::ReadError:
      return "read error";
  }
  return "?";
}

size_t FrameReader::read_size() const {
  return std::min(limit_ - frame_.size() + 1, kReadBuffer);
}

FrameReader::Step FrameReader::consume(size_t n) {
  const char* data = buffer_.data();
  if (const void* lf = std::memchr(data, '\n', n)) {
    frame_.append(data, static_cast<size_t>(static_cast<const char*>(lf) - data));
    // The reader never holds more than limit + 1 bytes, so a frame that
    // reaches its line feed within this read is at most the limit.
    return frame_.size() > limit_ ? Step::TooLarge : Step::Done;
  }
  frame_.append(data, n);
  return frame_.size() > limit_ ? Step::TooLarge : Step::More;
}

}  // namespace harbrine::mcp
