/*
 * Sends one tool request to the application over a Unix socket and returns its reply as JSON, or a
 * short error word. The bridge reads the private profile and the descriptor it points to, checks
 * the socket's directory, type, owner and mode, connects, and checks the peer's user before the
 * token goes out. Connecting and exchanging each have their own deadline, and both wait through
 * one poll helper that also watches an optional cancel token. Whether the tool changes anything
 * decides how long the exchange may take and which word a lost reply gets.
 */
#include "bridge/call.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/fatal.h"
#include "core/os_error.h"
#include "core/uuid.h"
#include "mcp/protocol/frame.h"
#include "mcp/protocol/private_files.h"
#include "mcp/protocol/records.h"
#include "platform/unique_fd.h"

namespace harbrine::bridge {

namespace {

using std::chrono::steady_clock;

// A name missing from this list counts as read-only: it gets the ordinary exchange timeout, and a
// lost reply is reported as a plain failure, although the change may have been made. A new tool
// that changes state belongs here.
constexpr std::array<std::string_view, 5> kChangingTools{
    "add_services", "stop_service", "start_service", "create_project", "update_service"};

// TimedOut is also the normal end of a wait without a descriptor, which serves as a pause that can
// be cancelled.
enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits for `events` on `fd` (or, with fd -1, only for the deadline), giving
// up early when the call is cancelled.
Wait wait_for(int fd, short events, Deadline deadline, const CancelToken* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return Wait::Cancelled;
    const auto now = steady_clock::now();
    if (now >= deadline) return Wait::TimedOut;
    // Rounding up matters: 0.4 ms left becomes 1, where rounding down would give 0 and make the
    // loop spin until the deadline. The cap keeps the value within int; with 90 s left, poll waits
    // 60 s and the next pass waits the remaining 30.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::min<int64_t>(left, 60000));
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    // The socket, when there is one, takes slot 0, and the readiness test below relies on that.
    // Without it slot 0 belongs to the token, hence the fd >= 0 test there.
    if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    if (cancel != nullptr) fds[n++] = pollfd{cancel->fd(), POLLIN, 0};
    const int rc = ::poll(fds.data(), n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // Tested before readiness, so a cancel wins when both arrive together.
    if (cancel != nullptr && cancel->cancelled()) return Wait::Cancelled;
    // Readiness, a hang-up and an error all mean the next call will tell.
    if (fd >= 0 && fds[0].revents != 0) return Wait::Ready;
  }
}

// Connects within the deadline. A full backlog answers EAGAIN at once on
// Linux, so the connect is tried again until the time runs out.
Status connect_socket(int fd, const std::string& path, Deadline deadline,
                      const BridgeOptions& options, const CancelToken* cancel) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused. The zeroed struct supplies that byte, and the + 1 in the length counts
  // it.
  if (path.size() >= sizeof addr.sun_path) return fail("app-unavailable");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return fail("outcome-unknown");
    if (steady_clock::now() >= deadline) return fail("timeout");
    if (::connect(fd, sa, len) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The pause is cut to the deadline, so a long retry interval cannot overrun it. Its timing
      // out is expected; the top of the loop then decides between another try and "timeout".
      const Deadline retry = std::min(deadline, steady_clock::now() + options.connect_retry);
      if (wait_for(-1, 0, retry, cancel) == Wait::Cancelled) return fail("outcome-unknown");
      continue;
    }
    if (err == EINPROGRESS) {
      switch (wait_for(fd, POLLOUT, deadline, cancel)) {
        case Wait::Ready:
          break;
        case Wait::TimedOut:
          return fail("timeout");
        case Wait::Cancelled:
          return fail("outcome-unknown");
        case Wait::Failed:
          return fail("app-unavailable");
      }
      // Writable only means that the attempt has ended. SO_ERROR tells whether it succeeded.
      int so_error = 0;
      socklen_t so_len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0 || so_error != 0) {
        return fail("app-unavailable");
      }
      return {};
    }
    return fail("app-unavailable");
  }
}

}  // namespace

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) fatal("could not create a cancellation event: " + last_os_error());
}

// Nothing here reads the counter back, so it stays above zero: a cancelled token stays cancelled,
// and each wait polling its descriptor wakes.
void CancelToken::cancel() {
  const uint64_t one = 1;
  // Cannot fail short of the counter overflowing, which one write never does.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool CancelToken::cancelled() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool is_changing_tool(std::string_view name) {
  return std::find(kChangingTools.begin(), kChangingTools.end(), name) != kChangingTools.end();
}

// The descriptor must be non-blocking. Deadline and cancel are looked at only after EAGAIN, so a
// blocking send or recv would ignore both. One deadline covers writing the request and reading the
// reply.
Result<json::Value> exchange(int fd, std::string_view frame, std::string_view request_id,
                             bool changing, Deadline deadline, const CancelToken* cancel) {
  // Once a changing request is under way, silence does not show whether it was carried out, so
  // both words become "outcome-unknown" and the caller is not told that it simply failed.
  const char* lost = changing ? "outcome-unknown" : "timeout";
  const char* ended = changing ? "outcome-unknown" : "app-unavailable";

  // The callbacks can only return -1, so this keeps why a wait gave up. If it is still Ready after
  // a failure, the socket or the frame was at fault, not the clock or a cancel.
  Wait stopped = Wait::Ready;
  const bool written = mcp::write_frame(
      [&](const char* data, size_t n) -> ssize_t {
        for (;;) {
          // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
          // end the process.
          const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
          if (w >= 0) return w;
          if (errno == EINTR) continue;
          if (errno != EAGAIN) return -1;
          stopped = wait_for(fd, POLLOUT, deadline, cancel);
          if (stopped != Wait::Ready) return -1;
        }
      },
      frame);
  if (!written) {
    if (stopped == Wait::Cancelled) return fail("outcome-unknown");
    if (stopped == Wait::TimedOut) return fail(lost);
    return fail("app-unavailable");
  }

  auto reply_frame = mcp::read_frame(
      [&](char* buf, size_t max) -> ssize_t {
        for (;;) {
          const ssize_t r = ::recv(fd, buf, max, 0);
          if (r >= 0) return r;
          if (errno == EINTR) continue;
          if (errno != EAGAIN) return -1;
          stopped = wait_for(fd, POLLIN, deadline, cancel);
          if (stopped != Wait::Ready) return -1;
        }
      },
      mcp::kMaxReplyFrame);
  if (!reply_frame) {
    if (stopped == Wait::Cancelled) return fail("outcome-unknown");
    if (stopped == Wait::TimedOut) return fail(lost);
    if (reply_frame.error() == mcp::FrameError::TooLarge) return fail("capacity-exceeded");
    return fail(ended);
  }

  auto reply = mcp::parse_reply(reply_frame.value());
  if (!reply) return fail("incompatible-version");
  // A reply must carry this request's own id; one with another id is refused even if it parses.
  if (reply->api_major != mcp::kApiMajor || reply->id != request_id) {
    return fail("incompatible-version");
  }
  return std::move(reply->result);
}

Result<json::Value> bridge(const std::string& profile_path, std::string_view tool,
                           const json::Value& arguments, const BridgeOptions& options,
                           const CancelToken* cancel) {
  auto profile = mcp::read_private<mcp::Profile>(profile_path);
  if (!profile) return fail(std::move(profile).error());
  auto descriptor = mcp::read_private<mcp::Descriptor>(profile->descriptor);
  if (!descriptor) return fail(std::move(descriptor).error());
  if (descriptor->api_major != mcp::kApiMajor) return fail("incompatible-version");
  // The descriptor must bear the identity the profile was made for, which is settled before its
  // socket path is used.
  if (descriptor->identity != profile->identity) return fail("unauthorized");

  const std::string& socket_path = descriptor->socket;
  const std::string socket_dir = mcp::parent_path(socket_path);
  if (socket_dir.empty()) return fail("unauthorized");
  if (auto st = mcp::private_path(socket_dir, mcp::PathKind::Directory); !st) {
    return fail(std::move(st).error());
  }
  // The socket itself gets no canonical test: its directory passed one, and a
  // link fails the type test.
  struct stat st {};
  // lstat does not follow a link, so a link to a socket fails S_ISSOCK. The mode must be exactly
  // 0600: 0660 is refused, and so is 0400.
  if (::lstat(socket_path.c_str(), &st) != 0) return fail("app-unavailable");
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) {
    return fail("unauthorized");
  }

  platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("app-unavailable");
  if (auto c = connect_socket(sock.get(), socket_path,
                              std::chrono::steady_clock::now() + options.connect_timeout, options,
                              cancel);
      !c) {
    return fail(std::move(c).error());
  }

  // The kernel reports the peer's user, so this holds whatever the path checks saw earlier. It has
  // to come before the exchange, because the request carries the profile's token.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
      peer_len != sizeof peer || peer.uid != ::geteuid()) {
    return fail("unauthorized");
  }

  mcp::Request request;
  request.id = new_uuid_v4();
  request.connection_id = profile->connection_id;
  request.token = profile->token;
  request.store_epoch = profile->store_epoch;
  request.method = std::string(tool);
  request.arguments = arguments;
  std::string frame = mcp::serialize(request);
  // The limit is held against the serialized request alone; the newline that ends the frame is
  // added afterwards and not counted.
  if (frame.size() > mcp::kMaxRequestFrame) return fail("capacity-exceeded");
  frame.push_back('\n');

  const bool changing = is_changing_tool(tool);
  // The clock starts afresh here, so time spent connecting does not shorten the exchange.
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      (changing ? options.changing_exchange_timeout : options.exchange_timeout);
  return exchange(sock.get(), frame, request.id, changing, deadline, cancel);
}

}  // namespace harbrine::bridge
