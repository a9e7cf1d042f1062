/*
 * Accepts connections on a Unix socket and serves one framed request on each. A ListenerTask waits
 * until the socket is readable, accepts what is pending and hands each descriptor to a
 * SocketConnection, which checks the peer, reads the request and posts a job to service_pool. The
 * job admits, authorizes and dispatches the call, checks the permissions again and posts the reply
 * line back to the connection's strand. Pending handlers hold shared pointers to their objects and
 * so keep them alive. The connections of one listener share its slots and in-flight counts, which
 * guards give back.
 */
#include "mcp/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/config_owner.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/frame.h"
#include "mcp/service.h"
#include "runtime/process_manager.h"
#include "shell/app_handle.h"

namespace harbrine::mcp {

namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::any_io_executor>;

// Covers the whole request, since the timer is armed once before the first read: a client sending
// one byte a second is still cut off after 10 s.
constexpr auto kReadDeadline = 10s;
constexpr auto kWriteDeadline = 2s;
constexpr auto kAcceptBackoff = 50ms;

// The steps that take the service lock run here, never on the runtime's
// worker threads: a call may hold the lock for as long as it runs. Sized for
// the 32 connections one listener serves; after a re-bind the excess queues.
// Never destroyed: a job may drop the last reference to a service.
asio::thread_pool& service_pool() {
  static auto* pool = new asio::thread_pool(kMaxSocketConnections);
  return *pool;
}

// The listener's connection slots.
struct Permits {
  std::atomic<size_t> free{kMaxSocketConnections};
  // A failed exchange reloads n, so the loop goes on with the current count and gives up at 0. An
  // unchecked decrement at 0 would wrap the size_t to a huge number of free slots.
  bool try_take() {
    size_t n = free.load();
    while (n > 0) {
      if (free.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void give_back() { free.fetch_add(1); }
};

// Takes over a slot already obtained with try_take and gives it back once; a copy would give it
// back twice. The shared pointer keeps the counter alive when a connection outlasts its listener.
struct PermitGuard {
  std::shared_ptr<Permits> permits;
  explicit PermitGuard(std::shared_ptr<Permits> p) : permits(std::move(p)) {}
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() { permits->give_back(); }
};

// Calls in progress by connection id. The separate mutex is needed because guards are released
// without the service lock; where both are held, in admit_and_run, the service lock is taken
// first.
struct InflightCounts {
  std::mutex mutex;
  std::unordered_map<std::string, size_t> counts;
};

// Undoes one increment that admit_and_run has already made; the constructor itself counts nothing.
class InflightGuard {
 public:
  InflightGuard(std::string id, std::shared_ptr<InflightCounts> counts)
      : id_(std::move(id)), counts_(std::move(counts)) {}
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() {
    std::lock_guard<std::mutex> guard(counts_->mutex);
    auto it = counts_->counts.find(id_);
    if (it == counts_->counts.end()) return;
    // A count of 2 drops to 1 and stays; a count of 1 drops to 0 and its entry goes, so idle ids
    // do not pile up in the map.
    if (--it->second == 0) counts_->counts.erase(it);
  }

 private:
  std::string id_;
  std::shared_ptr<InflightCounts> counts_;
};

// The result together with the state it rests on. admit_and_run compares the two "seen" values
// with the current ones before it replies.
struct DispatchOutcome {
  std::optional<uint64_t> seen_permission_revision;
  std::string seen_app_instance_id;
  std::string id;
  std::string connection_id;
  json::Value result;
};

bool token_matches(std::string_view token, std::string_view stored_hash) {
  // Both digests decoded, so a hash stored in upper case matches too.
  const Sha256Digest digest = sha256(token);
  auto stored = from_hex(stored_hash);
  // A stored value that does not decode, or not to the 32 bytes of a SHA-256 digest, is a mismatch
  // and not an error.
  if (!stored || stored->size() != digest.size()) return false;
  return constant_time_equal(std::span<const uint8_t>(digest), std::span<const uint8_t>(*stored));
}

// An unknown connection has no revision, so one removed during its call differs from the revision
// seen earlier. If it was already gone at both looks the values are equal, and the refusal from
// authorize_and_dispatch stands.
std::optional<uint64_t> revision_of(const Registry& registry, std::string_view id) {
  const Connection* c = registry.find(id);
  if (c == nullptr) return std::nullopt;
  return c->permission_revision;
}

// Holds the service lock from the first look at the registry until the outcome is recorded, so the
// checks and the dispatch work on one state.
DispatchOutcome authorize_and_dispatch(Request request, McpService& service, int fd) {
  auto lock = service.lock();
  McpState& state = service.state();
  DispatchOutcome out;
  // Noted before the dispatch, so that a change made during the call shows up in the later
  // comparison as well.
  out.seen_permission_revision = revision_of(state.registry, request.connection_id);
  out.seen_app_instance_id = state.app_instance_id;
  out.id = request.id;
  out.connection_id = request.connection_id;

  const Clock& clock = service.clock();
  const Connection* connection = state.registry.find(request.connection_id);
  // The version comes first: a client with another api_major learns of that even if its id or
  // token would be refused too.
  if (request.api_major != kApiMajor) {
    out.result = error("incompatible-version", clock);
  } else if (!parses_as_uuid(request.id) || !state.registry.enabled || !state.accepting ||
             connection == nullptr) {
    out.result = error("unauthorized", clock);
  } else if (!token_matches(request.token, connection->token_hash) ||
             request.store_epoch != connection->store_epoch ||
             request.store_epoch != state.registry.store_epoch) {
    // Of the refusals here only this one is recorded: the connection is known and the service
    // accepting, but the token or the store epoch does not match.
    record_mcp_operation(service, "auth", false);
    out.result = error("unauthorized", clock);
  } else {
    AppHandle* app = service.app();
    std::shared_ptr<ConfigOwner> owner = app != nullptr ? app->try_state<ConfigOwner>() : nullptr;
    std::shared_ptr<ProcessManager> manager =
        app != nullptr ? app->try_state<ProcessManager>() : nullptr;
    // The call works on a copy, so a handler that changes the registry cannot pull the connection
    // from under itself. The shared pointers above keep the owner and the manager alive meanwhile;
    // either may be null, which dispatch_tool_call answers with "unavailable".
    const Connection copy = *connection;
    DispatchCall call{service, state, copy, request, owner.get(), manager.get(), app, fd};
    const ToolDispatcher& dispatcher = service.options().dispatcher;
    out.result = dispatcher ? dispatcher(call) : unavailable_dispatcher(call);

    const json::Value* ok = out.result.find("ok");
    const bool succeeded = ok != nullptr && ok->is_bool() && ok->as_bool();
    // Stays in place when a failed result has no string at error.code. A result with ok false and
    // the code "not-found" is remembered as "not-found".
    std::string outcome = "unavailable";
    if (succeeded) {
      outcome = "Succeeded";
    } else if (const json::Value* err = out.result.find("error")) {
      if (const json::Value* code = err->find("code"); code != nullptr && code->is_string()) {
        outcome = code->as_string();
      }
    }
    state.last_outcome[request.connection_id] = std::move(outcome);
    record_mcp_operation(service, call_category(request), succeeded);
  }
  return out;
}

}  // namespace

class ListenerTask : public std::enable_shared_from_this<ListenerTask> {
 public:
  // Owns the descriptor from here on: if the acceptor cannot take it, it is closed at once and the
  // task starts out dead.
  ListenerTask(const asio::any_io_executor& executor, int fd, std::weak_ptr<McpService> service)
      : strand_(asio::make_strand(executor)),
        acceptor_(strand_),
        backoff_(strand_),
        service_(std::move(service)) {
    std::error_code ec;
    acceptor_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      alive_ = false;
    }
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // task.
  void start() {
    if (!alive_) return;
    asio::post(strand_, [self = shared_from_this()] { self->wait(); });
  }

  // The flag takes effect at once, even for a handler already queued; the acceptor and the timer
  // are touched on the strand only, so closing them is posted.
  void abort() {
    alive_ = false;
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

  bool alive() const { return alive_; }

 private:
  void end() {
    alive_ = false;
    std::error_code ec;
    backoff_.cancel();
    acceptor_.close(ec);
  }

  void wait() {
    if (!alive_) return end();
    acceptor_.async_wait(asio::socket_base::wait_read,
                         [self = shared_from_this()](const std::error_code& ec) {
                           // Other errors fall through to accept_ready, where accept4 reports the
                           // actual cause and the choice between retrying and ending is made.
                           if (ec == asio::error::operation_aborted || !self->alive_) {
                             return self->end();
                           }
                           self->accept_ready();
                         });
  }

  void accept_ready();

  // 0 stands for no injected error, also when the service is gone or has no hook.
  int injected_accept_error() const {
    auto service = service_.lock();
    if (!service) return 0;
    const auto& hooks = service->options().hooks;
    return hooks && hooks->accept_error ? hooks->accept_error() : 0;
  }

  // Declared before the acceptor and the timer, which are constructed from it and whose handlers
  // therefore never run at the same time.
  Strand strand_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::weak_ptr<McpService> service_;
  std::atomic<bool> alive_{true};
  std::shared_ptr<Permits> permits_ = std::make_shared<Permits>();
  std::shared_ptr<InflightCounts> inflight_ = std::make_shared<InflightCounts>();
};

namespace {

// One accepted connection: one request, at most one reply.
class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
 public:
  // Takes over the descriptor and a slot the listener has already obtained. If the socket cannot
  // take the descriptor it stays closed, and check_peer then returns without reading.
  SocketConnection(const asio::any_io_executor& executor, int fd, std::shared_ptr<Permits> permits,
                   std::weak_ptr<McpService> service, std::shared_ptr<InflightCounts> inflight)
      : strand_(asio::make_strand(executor)),
        socket_(strand_),
        timer_(strand_),
        permit_(std::move(permits)),
        service_(std::move(service)),
        inflight_(std::move(inflight)) {
    std::error_code ec;
    socket_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) ::close(fd);
  }

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->check_peer(); });
  }

 private:
  void check_peer() {
    if (!socket_.is_open()) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only a process running under the same effective user is served; a failed query counts as a
    // stranger.
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      return close();
    }
    timer_.expires_after(kReadDeadline);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      // Cancelling reaches only a read still pending. One that has completed but whose handler is
      // still queued reports success, and the flag makes that handler close as well.
      self->timed_out_ = true;
      std::error_code ignored;
      self->socket_.cancel(ignored);
    });
    read();
  }

  void read() {
    socket_.async_read_some(asio::buffer(reader_.read_buffer(), reader_.read_size()),
                            [self = shared_from_this()](const std::error_code& ec, size_t n) {
                              if (ec || self->timed_out_ || n == 0) return self->close();
                              switch (self->reader_.consume(n)) {
                                case FrameReader::Step::More:
                                  return self->read();
                                case FrameReader::Step::TooLarge:
                                  return self->close();
                                case FrameReader::Step::Done:
                                  break;
                              }
                              // From here no deadline runs until write() arms the timer again, so
                              // the time a handler takes is not limited here.
                              self->timer_.cancel();
                              auto request = parse_request(self->reader_.take());
                              if (!request) return self->close();
                              queue_job(self, std::move(request).value());
                            });
  }

  // The job holds the io_context's work until its reference is gone: it may
  // be the last one, and the strand, socket and timer it ends belong to the
  // io_context, whose owner waits for that work before tearing it down.
  // Taken on the executor, while the running handler keeps the work above 0.
  static void queue_job(std::shared_ptr<SocketConnection> self, Request request) {
    auto work = asio::make_work_guard(self->strand_.get_inner_executor());
    asio::post(service_pool(), [self = std::move(self), request = std::move(request),
                                work = std::move(work)]() mutable {
      self->serve(std::move(request));
      self.reset();
      work.reset();
    });
  }

  // Steps 4 to 9 on the service's pool: admission, the job, the re-check.
  void serve(Request request) {
    std::optional<std::string> reply;
    // An exception leaving a job would end the pool's thread in std::terminate, so everything is
    // caught here.
    try {
      reply = admit_and_run(std::move(request));
    } catch (...) {
      // A dispatcher that threw: no reply, nothing recorded, counts released.
      reply.reset();
      guard_.reset();
      return asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }
    // No value closes without a reply. An empty string is different: it goes to write(), which
    // sends nothing but shuts the sending side down in order.
    if (!reply) {
      return asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }
    asio::post(strand_, [self = shared_from_this(), line = std::move(*reply)]() mutable {
      self->write(std::move(line));
    });
  }

  // The reply line, or nothing for a refusal that closes without one.
  std::optional<std::string> admit_and_run(Request request) {
    std::shared_ptr<McpService> service = service_.lock();
    if (!service) return std::nullopt;
    {
      auto lock = service->lock();
      // An unknown id is turned away before it is counted, so it leaves no entry in the map.
      if (service->state().registry.find(request.connection_id) == nullptr) return std::nullopt;
      std::lock_guard<std::mutex> counts(inflight_->mutex);
      size_t& count = inflight_->counts[request.connection_id];
      if (count >= kMaxInflightPerConnection) return std::nullopt;
      ++count;
      // guard_ is still empty here. Replacing a held guard would run its destructor, which locks
      // the mutex this scope already holds. The guard stays until close(), so a call counts as in
      // flight until its reply has been written or given up.
      guard_.emplace(request.connection_id, inflight_);
    }
    const auto& hooks = service->options().hooks;
    if (hooks && hooks->after_admission) hooks->after_admission(request);

    // The scope above has released the service lock, which this call takes for itself. The request
    // is passed as a copy because the hook below still needs it.
    DispatchOutcome outcome = authorize_and_dispatch(request, *service, socket_.native_handle());

    if (hooks && hooks->before_recheck) hooks->before_recheck(request);
    // The lock was free since the dispatch, so the connection may have been changed or removed in
    // between.
    auto lock = service->lock();
    const McpState& state = service->state();
    const std::optional<uint64_t> current = revision_of(state.registry, outcome.connection_id);
    // With revision 4 seen and 5 now, the result is withheld and "unauthorized" sent instead, even
    // if the call itself succeeded.
    if (!state.accepting || state.app_instance_id != outcome.seen_app_instance_id ||
        current != outcome.seen_permission_revision) {
      outcome.result = error("unauthorized", service->clock());
    }
    Reply reply;
    reply.id = std::move(outcome.id);
    reply.result = std::move(outcome.result);
    std::string line = serialize(reply);
    // The limit applies to the line without its newline. A longer reply becomes an empty string,
    // so the client sees the connection end and no partial frame.
    if (line.size() > kMaxReplyFrame) return std::string();
    line.push_back('\n');
    return line;
  }

  void write(std::string line) {
    // Kept in a member because async_write only refers to the buffer, which has to last until the
    // write completes.
    line_ = std::move(line);
    if (line_.empty()) return finish();
    timer_.expires_after(kWriteDeadline);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      std::error_code ignored;
      self->socket_.cancel(ignored);
    });
    asio::async_write(socket_, asio::buffer(line_),
                      [self = shared_from_this()](const std::error_code&, size_t) {
                        // Runs on success, error and timeout alike; cancelling the timer also lets
                        // go of the reference its handler holds.
                        self->timer_.cancel();
                        self->finish();
                      });
  }

  void finish() {
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    close();
  }

  // May be called more than once. Without the cancel, the waiting timer would keep this object,
  // and with it the listener's slot, until the deadline.
  void close() {
    std::error_code ignored;
    timer_.cancel();
    guard_.reset();
    socket_.close(ignored);
  }

  Strand strand_;
  Socket socket_;
  asio::steady_timer timer_;
  FrameReader reader_{kMaxRequestFrame};
  // Given back when the object is destroyed, not in close(), so a slot stays taken while a handler
  // or job still refers to the connection.
  PermitGuard permit_;
  std::weak_ptr<McpService> service_;
  std::shared_ptr<InflightCounts> inflight_;
  std::optional<InflightGuard> guard_;
  bool timed_out_ = false;
  std::string line_;
};

bool transient_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// Accepts until nothing is pending, so one readiness event can bring in several connections. The
// loop relies on the listening socket being non-blocking, as it ends on EAGAIN.
void ListenerTask::accept_ready() {
  for (;;) {
    if (!alive_) return end();
    const int injected = injected_accept_error();
    // An injected error skips accept4 and is put into errno, so the handling below treats it like
    // a real one.
    if (injected != 0) errno = injected;
    const int fd = injected != 0 ? -1
                                 : ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return wait();
      if (err == EINTR || err == ECONNABORTED) continue;
      // The waiting connection keeps the socket readable, so going straight back to wait() would
      // spin without a pause.
      if (transient_accept_error(err)) {
        // Out of descriptors or memory for now: try again shortly.
        backoff_.expires_after(kAcceptBackoff);
        backoff_.async_wait([self = shared_from_this()](const std::error_code& ec) {
          if (ec || !self->alive_) return self->end();
          self->wait();
        });
        return;
      }
      // Another error ends the listener for good, which listener_alive then reports.
      return end();
    }
    // With no slot free the client is disconnected without a reply. Accepting it first takes it
    // off the backlog, which would otherwise keep the socket readable.
    if (!permits_->try_take()) {
      ::close(fd);
      continue;
    }
    // The inner executor gives each connection a strand of its own, so connections do not wait for
    // the listener's handlers or for each other's.
    std::make_shared<SocketConnection>(strand_.get_inner_executor(), fd, permits_, service_,
                                       inflight_)
        ->start();
  }
}

// Takes over the descriptor even when the task fails to start. Dropping the returned pointer does
// not stop a running listener, since its pending handler holds another; abort_listener does.
std::shared_ptr<ListenerTask> start_listener(const asio::any_io_executor& executor, int fd,
                                             std::weak_ptr<McpService> service) {
  auto task = std::make_shared<ListenerTask>(executor, fd, std::move(service));
  task->start();
  return task;
}

// Accepts null, and returns before the socket is closed. Connections already accepted are left to
// finish.
void abort_listener(const std::shared_ptr<ListenerTask>& task) {
  if (task) task->abort();
}

bool listener_alive(const ListenerTask& task) { return task.alive(); }

}  // namespace harbrine::mcp
