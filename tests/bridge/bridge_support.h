// What the bridge tests share: a private layout of profile, descriptor and
// socket directory as the application writes them, a socket server that
// speaks the application's side of the wire format, and harbrine-mcp as a
// real child process with its standard input, output and error on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "mcp/protocol/records.h"
#include "support/mcp_process.h"
#include "support/support.h"

namespace harbrine::testing {

using namespace std::chrono_literals;

// root/mcp (0700) with profile.json and endpoint.json (0600), root/run (0700)
// for the socket "s". The profile and descriptor agree with each other.
class BridgeLayout {
 public:
  BridgeLayout();
  std::string mcp_dir() const { return (dir_.path() / "mcp").string(); }
  std::string run_dir() const { return (dir_.path() / "run").string(); }
  std::string profile_path() const { return mcp_dir() + "/profile.json"; }
  std::string descriptor_path() const { return mcp_dir() + "/endpoint.json"; }
  std::string socket_path() const { return run_dir() + "/s"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  mcp::Profile profile;
  mcp::Descriptor descriptor;
  // Writes both records as the application does (compact, mode 0600).
  void write_profile() const;
  void write_descriptor() const;
  // Any bytes, created 0600.
  static void write_private(const std::string& path, const std::string& bytes);

 private:
  TempDir dir_;
};

// The application's side of one connection, as the stub plays it.
struct StubAction {
  enum Kind {
    Reply,  // write a Reply frame with `result` (and `id` unless overridden)
    Raw,    // write `raw` as it is, then half-close
    Close,  // close without replying
    Hold,   // wait for release() (or the peer to go away), then Reply
  };
  Kind kind = Reply;
  json::Value result;
  std::optional<std::string> id;  // replaces the request's id in the reply
  uint32_t api_major = 1;
  std::string raw;
};

// What the stub saw of one connection.
struct StubSeen {
  std::string frame;                    // the request frame, without its line feed
  std::optional<mcp::Request> request;  // when it parsed
  bool read_failed = false;             // no whole frame arrived
  size_t bytes_received = 0;            // of the request, line feed included
  bool request_half_closed = false;     // the bridge shut down its sending side
  bool peer_closed_while_held = false;
};

// A Unix-socket server in the test process: binds `path` (mode 0600),
// serves every connection on its own thread and answers as `handler` says.
// The default handler replies with a success envelope echoing the method.
class StubServer {
 public:
  using Handler = std::function<StubAction(const mcp::Request&)>;
  explicit StubServer(const std::string& path, Handler handler = {});
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // Waits (bounded) until `n` connections have been handled to the point of
  // reading their request (and, for held ones, waiting).
  bool wait_seen(size_t n, std::chrono::milliseconds limit = 5s);
  bool wait_held(size_t n, std::chrono::milliseconds limit = 5s);
  // Waits until a held connection noticed that its peer went away.
  bool wait_peer_closed(size_t n, std::chrono::milliseconds limit = 5s);
  void release();  // every held connection replies
  std::vector<StubSeen> seen();
  size_t held();

  static json::Value success(std::string_view method);

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StubSeen> seen_;
  size_t held_ = 0;
  size_t peer_closed_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace harbrine::testing
