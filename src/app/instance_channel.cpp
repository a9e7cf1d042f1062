/*
 * Lets a second launch ask the running instance, over a Unix socket in a private folder, to show
 * its window. Both sides derive the same socket address from the configuration folder. The
 * listener runs one poll thread: it accepts peers of the expected user, reads one JSON line from
 * each, calls the show handler, and replies once the handler's callback reports the window shown.
 * That callback may run on another thread, so it only queues an id and wakes the loop through an
 * eventfd. The asking side connects, sends, and counts nothing but the exact reply as success.
 */
#include "app/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "platform/unique_fd.h"

namespace harbrine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

namespace {

// Two plain tokens of 1024 bytes with their keys come to about 2.1 KB, well under the request
// limit.
constexpr size_t kTokenLimit = 1024;
constexpr size_t kRequestLimit = 4096;
// A peer has this long to send its request, and the window this long to
// show once asked; a silent or slow peer costs no more.
constexpr std::chrono::milliseconds kReadLimit{1000};
// Counted from the moment the request is read, not added to what was left of the read limit: a
// connection lasts about 2.5 s at most.
constexpr std::chrono::milliseconds kShowLimit{1500};
constexpr std::string_view kShownReply = "{\"shown\":true}\n";

// Empty, overlong, non-UTF-8 or control-bearing text counts as no token. Both sides apply this
// rule, so a launch with an odd environment still sends a request the listener accepts, just
// without that token.
std::optional<std::string> usable_token(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (text.empty() || text.size() > kTokenLimit || !is_valid_utf8(text)) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(text);
}

// Missing and null both mean no token. Only a present but unusable value sets bad, and nothing
// here clears it, so one flag can serve several calls.
std::optional<std::string> token_member(const json::Value& request, std::string_view key,
                                        bool& bad) {
  const json::Value* v = request.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  auto token = usable_token(v->as_string().c_str());
  // c_str() stops at an embedded zero byte. A text of "ab", a zero and "c" has size 4 but yields a
  // token of size 2, and the mismatch refuses it.
  if (!token || token->size() != v->as_string().size()) bad = true;
  return token;
}

// The request `{"request":"show","activation_token":…,"startup_id":…}`, one
// line; anything else is refused.
std::optional<ActivationTokens> read_request(std::string_view line) {
  auto parsed = json::parse(line, 2);
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  const json::Value& request = parsed.value();
  const json::Value* kind = request.find("request");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "show") return std::nullopt;
  bool bad = false;
  ActivationTokens tokens{token_member(request, "activation_token", bad),
                          token_member(request, "startup_id", bad)};
  if (bad) return std::nullopt;
  return tokens;
}

// An absent token is left out instead of written as null. The closing line feed is what read_from
// waits for; without it the request would time out.
std::string request_line(const ActivationTokens& tokens) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("request");
  w.string("show");
  for (auto [key, token] : {std::pair{"activation_token", &tokens.activation_token},
                            std::pair{"startup_id", &tokens.startup_id}}) {
    if (!*token) continue;
    w.key(key);
    w.string(**token);
  }
  w.end_object();
  out += '\n';
  return out;
}

// The folder as a descriptor, checked: a real folder (a link is never
// followed), owned by us. The listener makes it and narrows it to 0700; the
// asking side takes it only as 0700.
Result<UniqueFd> open_private_folder(const fs::path& folder, bool create) {
  // A folder that already exists is fine here; the checks below decide whether it may be used.
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot make " + folder.string() + ": " + last_os_error());
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("cannot open " + folder.string() + ": " + last_os_error());
  struct stat st {};
  // Checked through the descriptor, not the path, so the folder examined is the one later used
  // even if the path is swapped meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  // The mask includes the set-id and sticky bits: a folder with mode 02700, such as one that
  // inherited its parent's group bit, does not pass as 0700.
  if ((st.st_mode & 07777) != 0700) {
    if (!create) return fail(folder.string() + " is not private");
    if (::fchmod(fd.get(), 0700) != 0) return fail(last_os_error());
  }
  return fd;
}

// Through the folder's descriptor: a name that stays short whatever the
// folder's path, and that cannot be redirected once the folder is checked.
sockaddr_un socket_address(int folder_fd, const std::string& name, socklen_t& length) {
  // folder_fd must stay open while the address is in use, since the path goes through it. With
  // descriptor 7 and a name from instance_address the path is 16 + 25 = 41 characters, well within
  // the 108 bytes of sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

// The kernel supplies these credentials, so the peer cannot state a user of its choice. A failure
// gives nullopt, which compares unequal to every uid and is therefore refused by the callers.
std::optional<uid_t> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Clamped at zero because poll takes a negative timeout as "wait without limit".
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The timeout is worked out again after each signal, so interruptions cannot stretch the deadline.
// True also covers an error or hang-up on the descriptor; the caller's next call on it finds out
// which.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

ActivationTokens activation_tokens_from_environment() {
  return {usable_token(std::getenv("XDG_ACTIVATION_TOKEN")),
          usable_token(std::getenv("DESKTOP_STARTUP_ID"))};
}

// A relative XDG_RUNTIME_DIR is ignored. The fallback in the shared /tmp carries the user id, so
// for uid 1000 the folder's name ends in "-1000" and users do not collide.
InstanceAddress instance_address(std::string_view identifier, const fs::path& config_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder =
      runtime != nullptr && fs::path(runtime).is_absolute()
          ? fs::path(runtime) / std::string(identifier)
          : fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::geteuid()));
  // The same folder reached by two spellings is one instance.
  std::error_code ec;
  // Works for a folder that does not exist yet; on an error the path is hashed as given.
  fs::path canonical = fs::weakly_canonical(config_folder, ec);
  std::string key = (ec ? config_folder : canonical).string();
  Sha256Digest digest = sha256(key);
  // The first 8 of the digest's 32 bytes become 16 hex digits, which keeps the name at 25
  // characters.
  return {std::move(folder), "instance-" + to_hex(std::span(digest).first(8))};
}

// ---------------------------------------------------------------------------
// The running instance's side.

struct InstanceChannel::Loop {
  // What a `shown` callback may still reach after the loop has gone.
  struct Shared {
    std::mutex mutex;
    // Cleared by stop under the mutex; a callback that comes later then does nothing.
    bool open = true;
    // Ids and not references, because a connection may expire before its callback comes.
    std::vector<uint64_t> shown;
    UniqueFd wake;  // eventfd
  };
  struct Connection {
    UniqueFd fd;
    std::string buffer;
    // The read limit at first, replaced by the show limit once the request is read.
    Clock::time_point deadline;
    bool waiting = false;  // for the window, the request read
  };

  fs::path folder;
  std::string name;
  UniqueFd folder_fd;
  UniqueFd listener;
  // Device and inode identify the socket file we bound, so stop can tell it from a successor's
  // under the same name.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  uid_t peer_uid = 0;
  ShowHandler handler;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Only the loop's thread touches this while it runs, so it needs no lock; stop clears it after
  // the join.
  std::map<uint64_t, Connection> connections;
  // Counts up without reuse, so a late callback cannot answer a newer connection.
  uint64_t next_id = 1;
  std::thread thread;
  bool stopped = false;

  void run();
  void accept_all();
  void read_from(uint64_t id, Connection& c);
  void answer_shown();
};

// Takes every pending peer in one go, until the non-blocking accept has none left. The read
// deadline starts here, so a peer that connects and stays silent is dropped after a second.
void InstanceChannel::Loop::accept_all() {
  for (;;) {
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;  // EAGAIN, or a peer that went before it was taken
    if (peer_uid_of(fd.get()) != peer_uid) continue;  // only our own user
    connections.emplace(next_id++, Connection{std::move(fd), {}, Clock::now() + kReadLimit});
  }
}

void InstanceChannel::Loop::read_from(uint64_t id, Connection& c) {
  char chunk[1024];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // Erasing destroys c, a reference into the map, so each erase here is followed at once by a
      // return.
      connections.erase(id);
      return;
    }
    c.buffer.append(chunk, static_cast<size_t>(n));
    size_t end = c.buffer.find('\n');
    if (end == std::string::npos) {
      // No line feed yet and still within 4096 bytes: read on. Beyond that the peer is dropped,
      // which bounds the buffer.
      if (c.buffer.size() <= kRequestLimit) continue;
      connections.erase(id);
      return;
    }
    auto tokens = end <= kRequestLimit ? read_request(std::string_view(c.buffer).substr(0, end))
                                       : std::nullopt;
    if (!tokens) {
      connections.erase(id);
      return;
    }
    // Set before the handler runs. From here on run leaves this socket out of its poll set, and
    // bytes after the line feed are ignored.
    c.waiting = true;
    c.deadline = Clock::now() + kShowLimit;
    std::weak_ptr<Shared> weak = shared;
    // Called on the loop's thread without the mutex held, so the handler may call back at once. It
    // must not call stop, which would join the very thread it runs on.
    handler(std::move(*tokens), [weak, id] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!s->open) return;
      s->shown.push_back(id);
      uint64_t one = 1;
      (void)!::write(s->wake.get(), &one, sizeof one);
    });
    return;
  }
}

void InstanceChannel::Loop::answer_shown() {
  std::vector<uint64_t> ids;
  {
    // Resetting the eventfd and taking the ids under one lock matches the callback, which queues
    // and signals under it: an id is either taken now or wakes the next poll.
    std::lock_guard<std::mutex> lock(shared->mutex);
    uint64_t count = 0;
    (void)!::read(shared->wake.get(), &count, sizeof count);
    ids.swap(shared->shown);
  }
  for (uint64_t id : ids) {
    auto it = connections.find(id);
    // Skips a connection that expired, and the second of two callbacks for the same id.
    if (it == connections.end() || !it->second.waiting) continue;
    // A reply this small fits the socket's buffer: one send, never waited on.
    (void)::send(it->second.fd.get(), kShownReply.data(), kShownReply.size(), MSG_NOSIGNAL);
    connections.erase(it);
  }
}

void InstanceChannel::Loop::run() {
  for (;;) {
    std::vector<pollfd> fds{{shared->wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    std::vector<uint64_t> ids;
    // The hour only caps the wait when no connection is open; otherwise the nearest deadline ends
    // it.
    Clock::time_point next = Clock::now() + std::chrono::hours(1);
    for (auto& [id, c] : connections) {
      next = std::min(next, c.deadline);
      // Its deadline still counts above, but its socket is not polled: unread bytes or a hang-up
      // would make every poll return at once.
      if (c.waiting) continue;
      fds.push_back({c.fd.get(), POLLIN, 0});
      ids.push_back(id);
    }
    int n = ::poll(fds.data(), fds.size(), remaining_ms(next));
    if (n < 0 && errno != EINTR) return;
    {
      // Checked after every wake-up and before any event is handled, so a stop takes effect
      // without serving further peers.
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->open) return;
    }
    if (n > 0) {
      if (fds[0].revents) answer_shown();
      if (fds[1].revents) accept_all();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Entries from index 2 on line up with ids, so fds[2] belongs to ids[0]. Peers accepted
        // just above are not in this list and get their turn in the next round.
        auto it = connections.find(ids[i - 2]);
        if (it != connections.end()) read_from(it->first, it->second);
      }
    }
    const auto now = Clock::now();
    // Runs after the events, so a window reported shown in this same round is still answered even
    // if its deadline has just passed.
    std::erase_if(connections, [&](const auto& entry) { return entry.second.deadline <= now; });
  }
}

// Everything the loop reads is set before its thread starts, which is why those fields need no
// lock. A failure before that returns an error and leaves no thread behind.
Result<std::unique_ptr<InstanceChannel>> InstanceChannel::open(const InstanceAddress& address,
                                                               ShowHandler handler,
                                                               uid_t peer_uid) {
  auto loop = std::make_unique<Loop>();
  loop->folder = address.folder;
  loop->name = address.name;
  loop->peer_uid = peer_uid;
  loop->handler = std::move(handler);
  loop->shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->shared->wake) return fail("eventfd: " + last_os_error());
  // Another configuration's instance may remove the folder it found empty
  // between our making it and binding in it: make it again.
  for (int attempt = 0;; ++attempt) {
    auto folder = open_private_folder(address.folder, true);
    if (!folder) return fail(folder.error());
    loop->folder_fd = std::move(folder).value();
    // Only the owner of the store's lock gets here: a socket in our place
    // was left by an instance that ended without removing it.
    struct stat st {};
    // Without this removal bind would fail with "address in use". Anything other than a socket is
    // left in place and reported.
    if (::fstatat(loop->folder_fd.get(), address.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISSOCK(st.st_mode))
        return fail((address.folder / address.name).string() + " is not a socket");
      ::unlinkat(loop->folder_fd.get(), address.name.c_str(), 0);
    }
    loop->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!loop->listener) return fail("socket: " + last_os_error());
    socklen_t length = 0;
    sockaddr_un addr = socket_address(loop->folder_fd.get(), address.name, length);
    if (::bind(loop->listener.get(), reinterpret_cast<sockaddr*>(&addr), length) == 0) break;
    // Only ENOENT, the vanished folder, is worth another try, and the third failure is final;
    // other errors end at once.
    if (errno != ENOENT || attempt == 2)
      return fail("cannot listen at " + (address.folder / address.name).string() + ": " +
                  last_os_error());
  }
  struct stat bound {};
  // Taken right after bind, to record which file is ours before clients are served.
  if (::fstatat(loop->folder_fd.get(), address.name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::listen(loop->listener.get(), 16) != 0) {
    ::unlinkat(loop->folder_fd.get(), address.name.c_str(), 0);
    return fail("cannot listen at " + (address.folder / address.name).string() + ": " +
                last_os_error());
  }
  loop->socket_dev = bound.st_dev;
  loop->socket_ino = bound.st_ino;
  // The Loop stays at this address when its unique_ptr moves into the channel, so the thread may
  // keep the raw pointer.
  Loop* raw = loop.get();
  loop->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<InstanceChannel>(new InstanceChannel(std::move(loop)));
}

InstanceChannel::InstanceChannel(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

InstanceChannel::~InstanceChannel() { stop(); }

// May be called repeatedly; the destructor calls it too, and later calls return at once.
void InstanceChannel::stop() {
  Loop& l = *loop_;
  if (l.stopped) return;
  l.stopped = true;
  {
    // Under the lock a callback has either finished queuing or will find open false. The write
    // then wakes a poll that could otherwise sleep for up to an hour, holding up the join.
    std::lock_guard<std::mutex> lock(l.shared->mutex);
    l.shared->open = false;
    uint64_t one = 1;
    (void)!::write(l.shared->wake.get(), &one, sizeof one);
  }
  if (l.thread.joinable()) l.thread.join();
  l.connections.clear();
  l.listener.reset();
  // A later instance may have replaced the socket already: only our own goes.
  struct stat st {};
  if (::fstatat(l.folder_fd.get(), l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == l.socket_dev && st.st_ino == l.socket_ino)
    ::unlinkat(l.folder_fd.get(), l.name.c_str(), 0);
  // Closed only now because the check and removal above go through it.
  l.folder_fd.reset();
  ::rmdir(l.folder.c_str());  // only when empty
}

// ---------------------------------------------------------------------------
// The second launch's side.

bool ask_running_instance(const InstanceAddress& address, const ActivationTokens& tokens,
                          std::chrono::milliseconds limit, uid_t peer_uid) {
  // One deadline covers connecting, sending and waiting for the reply together.
  const auto deadline = Clock::now() + limit;
  auto folder = open_private_folder(address.folder, false);
  if (!folder) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  socklen_t length = 0;
  sockaddr_un addr = socket_address(folder.value().get(), address.name, length);
  // A full backlog refuses at once (EAGAIN): ask again until the deadline.
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      if (!wait_ready(fd.get(), POLLOUT, deadline) ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return false;
      break;
    }
    if (errno != EAGAIN || Clock::now() >= deadline) return false;  // none there, or stale
    // Spaces the attempts out: at most about 50 a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The activation token goes to our own user's instance only.
  if (peer_uid_of(fd.get()) != peer_uid) return false;
  std::string request = request_line(tokens);
  size_t sent = 0;
  // A send may take only part of the request, so the rest is offered again from where it stopped.
  while (sent < request.size()) {
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    // The expected reply is 15 bytes; a peer that sends more than 256 without a line feed is given
    // up.
    if (reply.size() > 256 || !wait_ready(fd.get(), POLLIN, deadline)) return false;
    char chunk[256];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The listener closes without a reply when it refuses the request or the window did not show
    // in time; both count as not shown.
    if (n <= 0) return false;
    reply.append(chunk, static_cast<size_t>(n));
  }
  // Compared whole, so extra bytes after the line feed fail as well.
  return reply == kShownReply;
}

}  // namespace harbrine
