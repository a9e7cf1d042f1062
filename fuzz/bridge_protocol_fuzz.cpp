// What reaches harbrine-mcp and the application from outside: the bytes of a
// socket connection (read as one frame, split into reads as they come) and
// the lines of the bridge's standard input. The frame reader never takes more
// than its limit plus one byte; every record that parses writes back to bytes
// that parse to the same record; every input line either becomes a message or
// a JSON-RPC error whose line is itself valid JSON.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/protocol/frame.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/records.h"

namespace {

using namespace harbrine;
using namespace harbrine::mcp;

template <class T>
void round_trip(std::string_view bytes) {
  auto r = parse_record<T>(bytes);
  if (!r.ok()) return;
  const std::string written = serialize(r.value());
  auto again = parse_record<T>(written);
  if (!again.ok() || serialize(again.value()) != written) __builtin_trap();
}

void frames(std::string_view input, size_t limit, size_t chunk, int record) {
  size_t given = 0;
  auto result = read_frame(
      [&](char* buf, size_t max) -> ssize_t {
        if (max == 0 || max > FrameReader::kReadBuffer) __builtin_trap();
        const size_t n = std::min({max, chunk, input.size() - given});
        std::copy_n(input.data() + given, n, buf);
        given += n;
        return static_cast<ssize_t>(n);
      },
      limit);
  if (given > limit + 1) __builtin_trap();
  if (result.ok()) {
    if (result.value().size() > limit) __builtin_trap();
    if (result.value().find('\n') != std::string::npos) __builtin_trap();
    switch (record) {
      case 0:
        round_trip<Request>(result.value());
        break;
      case 1:
        round_trip<Reply>(result.value());
        break;
      case 2:
        round_trip<Profile>(result.value());
        break;
      default:
        round_trip<Descriptor>(result.value());
        break;
    }
  }
}

void line(std::string_view text) {
  auto m = parse_message(text);
  std::string out;
  if (m.ok()) {
    if (m.value().kind == MessageKind::Request) {
      out = result_line(m.value().id, m.value().params);
    } else {
      return;
    }
  } else {
    out = error_line(m.error().id, m.error().code, m.error().message);
  }
  // One whole line, and nothing else.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) __builtin_trap();
  if (!json::parse(std::string_view(out).substr(0, out.size() - 1), 200).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the bytes arrive (reads of 1 to 16 bytes), how
  // small the limit is (so that it is reached often) and which record the
  // frame is read as.
  const size_t chunk = 1 + (data[0] & 0x0f);
  const size_t limit = (data[0] & 0x10) != 0 ? 64 : kMaxReplyFrame;
  const int record = (data[0] >> 5) & 0x03;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  frames(input, limit, chunk, record);

  LineGuard guard;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t lf = input.find('\n', start);
    const size_t end = lf == std::string_view::npos ? input.size() : lf;
    const std::string_view piece =
        input.substr(start, end - start + (lf != std::string_view::npos));
    if (!guard.scan(piece)) break;
    if (guard.line_length() > kMaxInputLine) __builtin_trap();
    line(input.substr(start, end - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return 0;
}
