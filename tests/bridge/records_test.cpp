// Frames and records of the local socket protocol: the exact size limits, the
// reader's stopping rules, and the strict record readers that both programs
// apply to what crosses the socket and to the two files leading to it.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge_support.h"
#include "mcp/protocol/frame.h"
#include "mcp/protocol/records.h"

namespace harbrine::mcp {
namespace {

using testing::obj;

// A stream that hands out scripted chunks, then end of stream (or a failure).
struct Script {
  // Consumed as it is read: the call operator erases what it hands out, so a Script serves a
  // single run.
  std::vector<std::string> chunks;
  // Chooses what a read after the last chunk returns, following read(2): 0 for end of stream, -1
  // for a failure.
  bool fail_at_end = false;
  size_t next = 0;
  // Records the size asked for, not the size given, so a reader that offers too much room is
  // noticed even when the script has little left.
  size_t largest_ask = 0;
  size_t total_given = 0;

  // One call gives bytes from one chunk at most, so chunk borders act as short reads. A chunk
  // larger than the request is split: asked for 4 bytes of "0123456789\n", it returns "0123" and
  // keeps the other seven for the next call.
  ssize_t operator()(char* buf, size_t max) {
    largest_ask = std::max(largest_ask, max);
    // The index stays at the end, so further calls keep returning the same result.
    if (next == chunks.size()) return fail_at_end ? -1 : 0;
    std::string& c = chunks[next];
    const size_t n = std::min(max, c.size());
    std::copy_n(c.data(), n, buf);
    c.erase(0, n);
    // Moving on as soon as a chunk is used up matters, because an empty chunk would return 0 and
    // look like end of stream.
    if (c.empty()) ++next;
    total_given += n;
    return static_cast<ssize_t>(n);
  }
};

struct FrameCase {
  const char* name;
  std::vector<std::string> chunks;
  bool fail_at_end;
  const char* frame;  // expected frame, or null
  // Compared only when frame is null; successful cases leave it at {}.
  FrameError error;
};

// The line feed is not counted in the limit, so eleven bytes settle every case. In "0123456789\n"
// the eleventh byte is the line feed and the frame is accepted; in "01234567890" it is another
// digit, and the reader can refuse without waiting for more.
TEST(Frames, ReaderStopsAtTheFirstLineFeedAndCountsTheLimit) {
  // Limit 10 bytes before the line feed.
  const std::vector<FrameCase> cases = {
      {"empty frame", {"\n"}, false, "", {}},
      {"simple", {"{\"a\":1}\n"}, false, "{\"a\":1}", {}},
      {"exactly the limit", {"0123456789\n"}, false, "0123456789", {}},
      {"split over reads", {"0123", "45", "6789\n"}, false, "0123456789", {}},
      {"carriage return is part of the frame", {"{}\r\n"}, false, "{}\r", {}},
      {"second frame dropped", {"a\nb\n"}, false, "a", {}},
      {"one over the limit with a line feed", {"01234567890\n"}, false, nullptr,
       FrameError::TooLarge},
      {"one over the limit, stream still open", {"01234567890"}, false, nullptr,
       FrameError::TooLarge},
      {"end of stream before a line feed", {"{}"}, false, nullptr, FrameError::Ended},
      {"end of stream at once", {}, false, nullptr, FrameError::Ended},
      {"read failure", {"{"}, true, nullptr, FrameError::ReadError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunks are copied, since the script eats them while the case table is const.
    Script s{c.chunks, c.fail_at_end};
    auto r = read_frame(s, 10);
    if (c.frame != nullptr) {
      ASSERT_TRUE(r.ok()) << frame_error_name(r.error());
      EXPECT_EQ(r.value(), c.frame);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    // Never more than limit + 1 bytes of one frame are taken from the stream.
    EXPECT_LE(s.largest_ask, 11u);
    EXPECT_LE(s.total_given, 11u);
  }
}

// The real limits over a real socket: 524,288 bytes are a request frame,
// 524,289 are refused as soon as they have arrived, line feed or not.
TEST(Frames, RequestLimitOverASocket) {
  // Four combinations give three outcomes: at the limit, a frame with its line feed is accepted
  // and one without it is Ended; one byte more is TooLarge either way.
  for (const size_t size : {kMaxRequestFrame, kMaxRequestFrame + 1}) {
    for (const bool with_lf : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (with_lf ? " with line feed" : " without"));
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      std::string bytes(size, 'x');
      if (with_lf) bytes.push_back('\n');
      // The sender needs its own thread: a frame of this size may not fit in the socket buffer,
      // and send would then block until the other end reads, which a single thread could not do.
      std::thread writer([&] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
          // MSG_NOSIGNAL turns a send to a closed peer into an error return. Without it SIGPIPE
          // would kill the test program when the reading side is shut down early.
          const ssize_t n = ::send(sv[1], rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<size_t>(n));
        }
        ::shutdown(sv[1], SHUT_WR);
      });
      // Once the sender has shut down its writing side, recv returns 0 after the last byte, and
      // the reader reports that as Ended if no line feed came.
      auto r = read_frame([&](char* b, size_t m) { return ::recv(sv[0], b, m, 0); },
                          kMaxRequestFrame);
      // The writer may still be blocked on the last byte nobody reads.
      ::shutdown(sv[0], SHUT_RDWR);
      // The join has to come after the shutdown, which wakes a blocked send, and before the
      // closes, so that the thread no longer uses a descriptor when it is closed. The thread also
      // refers to bytes, which must live until then.
      writer.join();
      ::close(sv[0]);
      ::close(sv[1]);
      if (size == kMaxRequestFrame && with_lf) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->size(), kMaxRequestFrame);
      } else if (size == kMaxRequestFrame) {
        ASSERT_FALSE(r.ok());  // the sender stopped short of the line feed
        EXPECT_EQ(r.error(), FrameError::Ended);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), FrameError::TooLarge);
      }
    }
  }
}

// A short write is normal and the rest must follow; a write of zero bytes makes no progress and
// counts as failure.
TEST(Frames, WriterContinuesPartialWritesAndFailsOnAZeroWrite) {
  std::string out;
  EXPECT_TRUE(write_frame(
      [&](const char* p, size_t n) {
        // At three bytes a call, the 11 bytes need four calls of 3, 3, 3 and 2. The collected text
        // shows that nothing is skipped or sent twice.
        const size_t k = std::min<size_t>(n, 3);
        out.append(p, k);
        return static_cast<ssize_t>(k);
      },
      "0123456789\n"));
  EXPECT_EQ(out, "0123456789\n");
  int calls = 0;
  EXPECT_FALSE(write_frame(
      [&](const char*, size_t) {
        ++calls;
        return ssize_t{0};
      },
      "x\n"));
  // Exactly one call shows that a zero write is not retried, which could otherwise loop for ever.
  EXPECT_EQ(calls, 1);
}

// ---- records ----

const char* kUuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// api_major is left at its default, which the expected text in the next test shows to be 1.
Request sample_request() {
  Request r;
  r.id = kUuid;
  r.connection_id = "c0";
  r.token = "t0";
  r.store_epoch = "e0";
  r.method = "get_project";
  // The keys are deliberately out of order at both levels, and the strings hold a quote, a
  // backslash, a line feed and a non-ASCII character, so sorting and escaping both show in the
  // output.
  r.arguments = obj({{"z", 1}, {"a", obj({{"y", "\xE2\x86\x92"}, {"b", "q\"\\\n"}})}});
  return r;
}

// Two orders meet in one line: a record's own members follow the field order, with "id" ahead of
// "connection_id", while the JSON values inside it have their keys sorted, so "ok", "data" comes
// out as "data", "ok".
TEST(Records, WrittenCompactInFieldOrderWithSortedArgumentsAndRawUtf8) {
  EXPECT_EQ(serialize(sample_request()),
            "{\"api_major\":1,\"id\":\"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\"connection_id\":"
            "\"c0\",\"token\":\"t0\",\"store_epoch\":\"e0\",\"method\":\"get_project\","
            "\"arguments\":{\"a\":{\"b\":\"q\\\"\\\\\\n\",\"y\":\"\xE2\x86\x92\"},\"z\":1}}");
  Reply reply{1, kUuid, obj({{"ok", true}, {"data", json::Value::array()}})};
  EXPECT_EQ(serialize(reply), std::string("{\"api_major\":1,\"id\":\"") + kUuid +
                                  "\",\"result\":{\"data\":[],\"ok\":true}}");
  // The five fields are all strings filled by position, so swapping two would still compile; the
  // expected text is what ties each position to its key.
  Profile p{"c", "t", "i", "e", "/d/endpoint.json"};
  EXPECT_EQ(serialize(p),
            "{\"connection_id\":\"c\",\"token\":\"t\",\"identity\":\"i\",\"store_epoch\":\"e\","
            "\"descriptor\":\"/d/endpoint.json\"}");
  Descriptor d{1, "i", kUuid, "/tmp/hbm-abcdef/s"};
  EXPECT_EQ(serialize(d), std::string("{\"api_major\":1,\"identity\":\"i\",\"app_instance_id\":\"") +
                              kUuid + "\",\"socket\":\"/tmp/hbm-abcdef/s\"}");
}

TEST(Records, RoundTripAndArrayForm) {
  const Request r = sample_request();
  auto back = parse_request(serialize(r));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->method, r.method);
  // Canonical text is compared because parsing and writing need not preserve the order in which
  // the keys were given.
  EXPECT_EQ(json::write_canonical(back->arguments), json::write_canonical(r.arguments));

  // A record may also be written as an array that holds its values in field order without keys,
  // here api_major, identity, app_instance_id and socket.
  auto arr = parse_descriptor("[1,\"i\",\"a\",\"/s\"]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->socket, "/s");
  auto prof = parse_profile(" [\"c\",\"t\",\"i\",\"e\",\"/d\"] \n");
  ASSERT_TRUE(prof.ok()) << prof.error();
  EXPECT_EQ(prof->descriptor, "/d");
  // A null is a legitimate result and differs from a missing one: the array still has all three
  // elements.
  auto rep = parse_reply("[1,\"x\",null]");
  ASSERT_TRUE(rep.ok()) << rep.error();
  EXPECT_TRUE(rep->result.is_null());
}

TEST(Records, ReadersAreStrict) {
  // Three of the four members, ending in a comma, so a case only has to add the socket. Cases that
  // need the text without the comma cut off its last character.
  const std::string good = "\"api_major\":1,\"identity\":\"i\",\"app_instance_id\":\"a\",";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Keys are compared after unescaping, which is why the escaped spelling of "socket" is accepted.
  // api_major must be written as a plain integer within 32 unsigned bits: 4294967295 passes,
  // 4294967296 does not, and neither do 1.0 and 1e0 although they equal 1. The value 2 parses, so
  // a caller that supports only one version must compare it itself.
  const std::vector<Case> cases = {
      {"complete", "{" + good + "\"socket\":\"/s\"}", true},
      {"keys in another order", "{\"socket\":\"/s\"," + good.substr(0, good.size() - 1) + "}",
       true},
      {"escaped key", "{" + good + "\"sock\\u0065t\":\"/s\"}", true},
      {"carriage return after", "{" + good + "\"socket\":\"/s\"}\r", true},
      {"api_major 2 parses", "{\"api_major\":2,\"identity\":\"i\",\"app_instance_id\":\"a\","
                             "\"socket\":\"/s\"}",
       true},
      {"api_major at u32 max", "[4294967295,\"i\",\"a\",\"/s\"]", true},
      {"missing key", "{" + good.substr(0, good.size() - 1) + "}", false},
      {"unknown key", "{" + good + "\"socket\":\"/s\",\"extra\":1}", false},
      {"repeated key", "{" + good + "\"socket\":\"/s\",\"socket\":\"/s\"}", false},
      {"null in a string field", "{" + good + "\"socket\":null}", false},
      {"number in a string field", "{" + good + "\"socket\":5}", false},
      {"api_major 1.0", "[1.0,\"i\",\"a\",\"/s\"]", false},
      {"api_major 1e0", "[1e0,\"i\",\"a\",\"/s\"]", false},
      {"api_major -1", "[-1,\"i\",\"a\",\"/s\"]", false},
      {"api_major quoted", "[\"1\",\"i\",\"a\",\"/s\"]", false},
      {"api_major past u32", "[4294967296,\"i\",\"a\",\"/s\"]", false},
      {"array too short", "[1,\"i\",\"a\"]", false},
      {"array too long", "[1,\"i\",\"a\",\"/s\",\"x\"]", false},
      {"garbage after the value", "{" + good + "\"socket\":\"/s\"}x", false},
      {"two values", "{" + good + "\"socket\":\"/s\"} {}", false},
      {"not a record", "\"endpoint\"", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_descriptor(c.text);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
  }
  // A refusal names the record it expected.
  auto r = parse_request("[]");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("struct Request"), std::string::npos) << r.error();
  auto p = parse_profile("7");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("struct Profile"), std::string::npos) << p.error();
}

// For example, nested(2) gives "[[]]".
std::string nested(size_t levels) {
  // `levels` arrays inside one another.
  return std::string(levels, '[') + std::string(levels, ']');
}

// The record itself takes one level, so 126 arrays make 127 levels and pass, while 127 arrays make
// 128 and are refused. The object and the array form of a record share this limit.
TEST(Records, NestingCountsTheRecordAsTheFirstLevel) {
  const std::string head = "{\"api_major\":1,\"id\":\"x\",\"result\":";
  EXPECT_TRUE(parse_reply(head + nested(126) + "}").ok());
  EXPECT_FALSE(parse_reply(head + nested(127) + "}").ok());
  EXPECT_TRUE(parse_reply("[1,\"x\"," + nested(126) + "]").ok());
  EXPECT_FALSE(parse_reply("[1,\"x\"," + nested(127) + "]").ok());
}

// Strictness about repeated keys ends at the record's own members: ReadersAreStrict refuses a
// second "socket", but inside result the later "ok" replaces the earlier one, so false followed by
// true reads as true.
TEST(Records, NestedObjectsKeepTheLastOfARepeatedKey) {
  auto r = parse_reply("{\"api_major\":1,\"id\":\"x\",\"result\":{\"ok\":false,\"b\":1,\"ok\":true}}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::write_canonical(r->result), "{\"b\":1,\"ok\":true}");
  auto q = parse_request(
      "{\"api_major\":1,\"id\":\"x\",\"connection_id\":\"c\",\"token\":\"t\",\"store_epoch\":\"e\","
      "\"method\":\"m\",\"arguments\":[1,\"two\",{\"k\":null}]}");
  ASSERT_TRUE(q.ok()) << q.error();  // any value is allowed for arguments
  EXPECT_TRUE(q->arguments.is_array());
}

}  // namespace
}  // namespace harbrine::mcp
