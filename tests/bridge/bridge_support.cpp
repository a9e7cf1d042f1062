/*
 * Gives the bridge tests a set of private files and the application's end of the Unix socket.
 * BridgeLayout writes a matching profile and descriptor. StubServer accepts on one thread and
 * serves each connection on its own, where serve reads a frame, asks the handler for an action,
 * records what it saw and then acts. mu_ guards the records, counters and flags that these threads
 * share with the test, and cv_ announces their changes.
 */
#include "bridge_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/uuid.h"
#include "mcp/protocol/frame.h"

namespace harbrine::testing {

namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process. Such errors just stop the sending, as a bridge may hang up early.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// ---- BridgeLayout ----

BridgeLayout::BridgeLayout() {
  for (const std::string& d : {mcp_dir(), run_dir()}) {
    // The umask can narrow the mode given to mkdir; chmod makes it exactly 0700.
    if (::mkdir(d.c_str(), 0700) != 0 || ::chmod(d.c_str(), 0700) != 0)
      die_with_errno("mkdir " + d);
  }
  profile.connection_id = new_uuid_v4();
  profile.token = std::string(64, 'a');
  profile.identity = "com.norvate.harbrine:test";
  profile.store_epoch = new_uuid_v4();
  profile.descriptor = descriptor_path();
  // The bridge compares the two identities, so the descriptor copies the profile's.
  descriptor.identity = profile.identity;
  descriptor.app_instance_id = new_uuid_v4();
  descriptor.socket = socket_path();
  write_profile();
  write_descriptor();
}

// Removing the old file first lets O_EXCL succeed and gives a new file, so a mode changed by a
// test does not survive a rewrite.
void BridgeLayout::write_private(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die_with_errno("create " + path);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) die_with_errno("write " + path);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

void BridgeLayout::write_profile() const { write_private(profile_path(), mcp::serialize(profile)); }
void BridgeLayout::write_descriptor() const {
  write_private(descriptor_path(), mcp::serialize(descriptor));
}

// ---- StubServer ----

json::Value StubServer::success(std::string_view method) {
  // Only the method varies, so a test can call this itself and compare the result with what the
  // bridge returned.
  return obj({{"app_instance_id", "5f0c1c9e-8a43-4a8e-9a57-1d1c3b0f2a11"},
              {"config_revision", "7"},
              {"data", obj({{"method", json::Value(method)}})},
              {"observed_at", "2026-12-19T00:00:00Z"},
              {"ok", true},
              {"schema_version", 1},
              {"store_epoch", "0b6f4d52-2b7e-4f3c-8d67-6b1f7b2c9a00"}});
}

StubServer::StubServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
  if (!handler_) {
    handler_ = [](const mcp::Request& r) {
      StubAction a;
      a.result = success(r.method);
      return a;
    };
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die_with_errno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL has to fit too, hence >= rather than >.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die_with_errno("bind");
  // The mode is set before listen, so no client can connect while it is still wider.
  if (::chmod(path.c_str(), 0600) != 0) die_with_errno("chmod");
  if (::listen(listen_fd_, 64) != 0) die_with_errno("listen");
  // Started last, because the thread uses listen_fd_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The socket file stays on disk, which gives tests a path with no listener behind it.
StubServer::~StubServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Once the acceptor has ended, threads_ can no longer grow, so the loop below needs no lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void StubServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit is how soon the loop looks at stopping_ again when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubServer::serve(int fd) {
  StubSeen s;
  auto frame = mcp::read_frame(
      [&](char* buf, size_t max) -> ssize_t {
        pollfd p{fd, POLLIN, 0};
        // The 5 s apply to each read, not to the whole frame.
        if (::poll(&p, 1, 5000) <= 0) return -1;
        const ssize_t n = ::recv(fd, buf, max, 0);
        if (n > 0) s.bytes_received += static_cast<size_t>(n);
        return n;
      },
      mcp::kMaxRequestFrame);
  StubAction action;
  // Stays in force when no request could be parsed, so a Reply below can rely on s.request being
  // set.
  action.kind = StubAction::Close;
  if (!frame) {
    s.read_failed = true;
  } else {
    s.frame = frame.value();
    if (auto r = mcp::parse_request(s.frame)) s.request = std::move(r).value();
    char c;
    // Peeks without waiting: 0 means the peer shut down its sending side, while an open but quiet
    // connection gives -1.
    s.request_half_closed = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    // Runs without the lock, so handlers of several connections can run at the same time.
    if (s.request) action = handler_(*s.request);
  }
  size_t index;
  {
    std::lock_guard lock(mu_);
    // An index, not a reference, since other connections may make the vector reallocate.
    index = seen_.size();
    seen_.push_back(s);
  }
  cv_.notify_all();

  if (action.kind == StubAction::Hold) {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    bool gone = false;
    while (!released_ && !stopping_) {
      // Unlocked while polling, so that release(), the destructor and other connections can get
      // in.
      lock.unlock();
      pollfd p{fd, POLLIN, 0};
      char c;
      // Readable with nothing to read means that the peer has gone; waiting bytes do not count.
      if (::poll(&p, 1, 10) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) gone = true;
      lock.lock();
      if (gone) {
        seen_[index].peer_closed_while_held = true;
        ++peer_closed_;
        cv_.notify_all();
        break;
      }
    }
    // held_ is the number waiting now, so wait_held has to come before release().
    --held_;
    if (gone || stopping_) {
      ::close(fd);
      return;
    }
    action.kind = StubAction::Reply;
  }

  switch (action.kind) {
    case StubAction::Reply: {
      mcp::Reply reply;
      reply.api_major = action.api_major;
      reply.id = action.id ? *action.id : s.request->id;
      reply.result = action.result;
      send_all(fd, mcp::serialize(reply) + "\n");
      ::shutdown(fd, SHUT_WR);
      break;
    }
    case StubAction::Raw:
      // Sent without an added line feed, so a test can leave a reply unfinished.
      send_all(fd, action.raw);
      ::shutdown(fd, SHUT_WR);
      break;
    case StubAction::Close:
    case StubAction::Hold:
      break;
  }
  ::close(fd);
}

// False means that the limit passed first.
bool StubServer::wait_seen(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

bool StubServer::wait_held(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

bool StubServer::wait_peer_closed(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return peer_closed_ >= n; });
}

void StubServer::release() {
  {
    std::lock_guard lock(mu_);
    // Never reset: a connection held after this replies straight away.
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<StubSeen> StubServer::seen() {
  std::lock_guard lock(mu_);
  // Returns a copy, which the caller can read without the lock.
  return seen_;
}

size_t StubServer::held() {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace harbrine::testing
