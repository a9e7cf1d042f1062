/*
 * Probes a service's local HTTP listener until it gives a 2xx answer that a port scan backs, and
 * files the outcome of an attempt in the run's readiness block. readiness_probe_loop checks the
 * URL and starts a ReadinessProbe, which repeats a cycle: pick a listening loopback address, send
 * one GET, read the head, and for a 2xx wait for a newer scan. Outcomes go through
 * record_readiness_result, which judges a ready result again under the services lock and emits a
 * status only on a change. The generation ties it all to one run, so a probe of a replaced run
 * stops and cannot write to its successor.
 */
#include "runtime/readiness.h"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <memory>
#include <utility>

#include "runtime/shell.h"

namespace harbrine {
namespace {

// Starting is left out, although is_active counts it: a run in that state takes no readiness
// result.
bool alive(ProcessStatus s) { return s == ProcessStatus::Running || s == ProcessStatus::Adopted; }

// The generation rejects a result from an earlier run of the same service; the stop flag rejects
// one that arrives while the process is still alive but already being stopped.
bool accepting(const ServiceRuntime& r, uint64_t generation) {
  return r.generation == generation && alive(r.process_status) && !r.stop_requested->load();
}

// Hosts are compared as exact text, so callers pass "::1" without brackets. A port with no entry
// counts as not listed.
bool host_listed(const std::map<uint16_t, std::vector<std::string>>& addresses, uint16_t port,
                 const std::string& host) {
  auto it = addresses.find(port);
  return it != addresses.end() &&
         std::find(it->second.begin(), it->second.end(), host) != it->second.end();
}

// The loopback address the URL's host allows and the scan saw listening.
std::optional<std::string> choose_address(const std::string& url_host,
                                          const std::map<uint16_t, std::vector<std::string>>& a,
                                          uint16_t port) {
  if ((url_host == "localhost" || url_host == "127.0.0.1") && host_listed(a, port, "127.0.0.1")) {
    return "127.0.0.1";
  }
  if ((url_host == "localhost" || url_host == "[::1]") && host_listed(a, port, "::1")) {
    return "::1";
  }
  return std::nullopt;
}

// The status of "HTTP/1.x NNN ..." at the start of `head`. Three digits
// outside 100..599 are no HTTP status: such a line is no answer.
std::optional<uint16_t> parse_status_line(std::string_view head) {
  if (head.substr(0, 5) != "HTTP/") return std::nullopt;
  const auto space = head.find(' ');
  // Three characters must follow the space. In "HTTP/1.1 204 No Content" the space is at 8, so the
  // head needs at least 12 characters and the digits are at 9 to 11.
  if (space == std::string_view::npos || head.size() < space + 4) return std::nullopt;
  unsigned status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    const char c = head[i];
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  // A fourth digit or a letter right after the code spoils the line: "HTTP/1.1 2000" is refused,
  // not read as 200. A head that ends after the third digit passes.
  if (head.size() > space + 4 && head[space + 4] != ' ' && head[space + 4] != '\r') {
    return std::nullopt;
  }
  if (status < 100 || status > 599) return std::nullopt;
  return static_cast<uint16_t>(status);
}

// Caps the memory one answer can take. A head that fills the buffer without a blank line ends the
// read with an error, which is filed as a failed connection.
constexpr size_t kHeadLimit = 64 * 1024;

// Pending handlers hold a shared_ptr to the probe, so it lives as long as one of them is
// outstanding and is freed once finish has let them drain. Its socket and timers run on one
// strand, which is why the plain fields need no lock.
class ReadinessProbe : public std::enable_shared_from_this<ReadinessProbe> {
 public:
  ReadinessProbe(ManagerPtr manager, AppPtr app, std::string service_id, uint64_t generation,
                 ReadinessUrl url, ReadinessTiming timing)
      : manager_(std::move(manager)),
        app_(std::move(app)),
        id_(std::move(service_id)),
        generation_(generation),
        url_(std::move(url)),
        timing_(timing),
        strand_(asio::make_strand(manager_->executor())),
        socket_(strand_),
        watch_timer_(strand_),
        step_timer_(strand_),
        limit_timer_(strand_),
        head_(kHeadLimit) {}

  // Kept apart from the constructor because shared_from_this needs an owning shared_ptr to exist.
  // Posting puts the first steps on the strand like the later ones.
  void start() {
    asio::post(strand_, [self = shared_from_this()] {
      self->watch();
      self->cycle();
    });
  }

 private:
  bool waiting() { return is_readiness_waiting(*manager_, id_, generation_); }

  // Cancelled operations still run their handlers, so done_ is set first and those handlers see it
  // and return. Calling this twice does no harm.
  void finish() {
    done_ = true;
    watch_timer_.cancel();
    step_timer_.cancel();
    limit_timer_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
  }

  // Runs beside the request cycle on its own timer, so a run that stops waiting closes the socket
  // within one poll, even while a connect or read is pending.
  void watch() {
    if (done_) return;
    if (!waiting()) return finish();
    watch_timer_.expires_after(timing_.poll);
    watch_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->watch();
    });
  }

  // One timer serves both kinds of delayed step, and setting a new expiry cancels the wait before
  // it, so at most one step is due. The done_ test is needed besides ec: a wait that had already
  // expired when finish cancelled it still completes without an error.
  void after(std::chrono::milliseconds delay, void (ReadinessProbe::*next)()) {
    if (done_) return;
    step_timer_.expires_after(delay);
    step_timer_.async_wait([self = shared_from_this(), next](asio::error_code ec) {
      if (!ec && !self->done_) ((*self).*next)();
    });
  }

  // with_url is false when no request was sent, so the result then names no probed address.
  void record(ReadinessResult result, std::optional<uint16_t> status, bool with_url) {
    std::optional<ProbedUrl> probed;
    if (with_url) probed = ProbedUrl{address_is_v6_ ? "[::1]" : "127.0.0.1", url_.port};
    record_readiness_result(*manager_, *app_, id_, generation_, result, status, probed);
  }

  void cycle() {
    if (done_) return;
    if (!waiting()) return finish();
    struct Look {
      bool known = false;
      std::optional<std::string> address;
    };
    // Copies what it needs while the record is held, so the network work runs outside that access.
    // An empty result means the run of this generation is gone.
    std::optional<Look> look =
        manager_->with_current_run(id_, generation_, [&](ServiceRuntime& r) -> std::optional<Look> {
          return Look{r.listeners_known,
                      choose_address(url_.host, r.listener_addresses, url_.port)};
        });
    if (!look) return finish();
    if (!look->known || !look->address) {
      record(look->known ? ReadinessResult::NoListener : ReadinessResult::PortProbeUnavailable,
             std::nullopt, false);
      return after(timing_.cycle, &ReadinessProbe::cycle);
    }
    address_is_v6_ = *look->address == "::1";
    request(*look->address);
  }

  void request(const std::string& address) {
    // Handlers carry the number of their attempt. One left over from an earlier request finds a
    // higher attempt_ and returns, so it cannot close or answer for the new one.
    const uint64_t attempt = ++attempt_;
    timed_out_ = false;
    // Bytes left from the previous answer would otherwise be parsed as the start of this one.
    head_.consume(head_.size());
    asio::error_code ignored;
    socket_.close(ignored);
    limit_timer_.expires_after(timing_.limit);
    limit_timer_.async_wait([self = shared_from_this(), attempt](asio::error_code ec) {
      if (ec || self->done_ || attempt != self->attempt_) return;
      // Set before the close, because the close makes the pending operation fail with an abort
      // error, and answered needs the flag to report a timeout instead of a failed connection.
      self->timed_out_ = true;
      asio::error_code ignored_close;
      self->socket_.close(ignored_close);
    });
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), url_.port);
    socket_.async_connect(endpoint, [self = shared_from_this(), attempt](asio::error_code ec) {
      if (self->done_ || attempt != self->attempt_) return;
      if (ec) return self->answered(ec, std::nullopt);
      self->send(attempt);
    });
  }

  void send(uint64_t attempt) {
    // The Host names the URL's own host and port, as its text shows them.
    std::string host = url_.host;
    if (url_.port != 80) host += ":" + std::to_string(url_.port);
    // Held in a member because async_write only refers to the buffer, which must outlive this
    // function.
    request_text_ = "GET " + url_.path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    asio::async_write(socket_, asio::buffer(request_text_),
                      [self = shared_from_this(), attempt](asio::error_code ec, size_t) {
                        if (self->done_ || attempt != self->attempt_) return;
                        if (ec) return self->answered(ec, std::nullopt);
                        self->read_head(attempt);
                      });
  }

  void read_head(uint64_t attempt) {
    // Only the head is read: a body that streams on cannot hold the answer.
    asio::async_read_until(socket_, head_, "\r\n\r\n",
                           [self = shared_from_this(), attempt](asio::error_code ec, size_t) {
                             if (self->done_ || attempt != self->attempt_) return;
                             if (ec) return self->answered(ec, std::nullopt);
                             const auto data = self->head_.data();
                             // The buffer may hold part of the body after the blank line; that is
                             // harmless, as only the first line is parsed.
                             const std::string head(asio::buffers_begin(data),
                                                    asio::buffers_end(data));
                             self->answered({}, parse_status_line(head));
                           });
  }

  // Each attempt that is not abandoned ends here, with an error, an unreadable status line (no
  // error but no status) or a status. The limit covers connect, write and read, and is lifted
  // before the wait for a scan.
  void answered(asio::error_code ec, std::optional<uint16_t> status) {
    limit_timer_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    if (ec || !status) {
      const bool timeout = timed_out_ || ec == asio::error::timed_out;
      record(timeout ? ReadinessResult::Timeout : ReadinessResult::ConnectionFailed, std::nullopt,
             true);
      return next_cycle();
    }
    if (*status < 200 || *status > 299) {
      record(ReadinessResult::HttpStatus, status, true);
      return next_cycle();
    }
    good_status_ = *status;
    // Remembers how many scans were stored when the 2xx came in, which is the mark that
    // wait_for_scan must see passed.
    scan_mark_ = manager_->with_current_run(
        id_, generation_, [](ServiceRuntime& r) { return r.listener_scan_count; });
    wait_for_scan();
  }

  // A 2xx is judged against a scan stored after it.
  void wait_for_scan() {
    if (done_) return;
    if (!waiting()) return finish();
    struct Scan {
      uint64_t count = 0;
      bool known = false;
      bool listed = false;
    };
    const std::string address = address_is_v6_ ? "::1" : "127.0.0.1";
    std::optional<Scan> scan =
        manager_->with_current_run(id_, generation_, [&](ServiceRuntime& r) -> std::optional<Scan> {
          return Scan{r.listener_scan_count, r.listeners_known,
                      host_listed(r.listener_addresses, url_.port, address)};
        });
    if (!scan) return finish();
    // With a mark of 7, counts up to 7 poll again and 8 is the first that is judged.
    if (scan->count <= scan_mark_) return after(timing_.poll, &ReadinessProbe::wait_for_scan);
    // An unavailable scan is tested first, since its address list says nothing about who is
    // listening.
    const ReadinessResult result = !scan->known    ? ReadinessResult::PortProbeUnavailable
                                   : !scan->listed ? ReadinessResult::UnattributedListener
                                                   : ReadinessResult::Ready;
    // The result may still be downgraded while it is stored. If Ready is accepted the block no
    // longer waits and next_cycle finishes the probe; otherwise another cycle follows.
    record(result, good_status_, true);
    next_cycle();
  }

  void next_cycle() {
    if (done_) return;
    if (!waiting()) return finish();
    after(timing_.cycle, &ReadinessProbe::cycle);
  }

  // Must stay declared ahead of strand_, whose initialiser reads manager_ after the parameter has
  // been moved from; strand_ in turn must precede the socket and timers built on it.
  ManagerPtr manager_;
  AppPtr app_;
  std::string id_;
  uint64_t generation_;
  ReadinessUrl url_;
  ReadinessTiming timing_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer watch_timer_;
  asio::steady_timer step_timer_;
  asio::steady_timer limit_timer_;
  asio::streambuf head_;
  std::string request_text_;
  bool done_ = false;
  bool timed_out_ = false;
  bool address_is_v6_ = false;
  uint64_t attempt_ = 0;
  uint64_t scan_mark_ = 0;
  uint16_t good_status_ = 0;
};

}  // namespace

bool is_readiness_waiting(ProcessManager& manager, const std::string& service_id,
                          uint64_t generation) {
  if (manager.quitting()) return false;
  return manager.with_services([&](const ServiceTable& services) {
    auto it = services.find(service_id);
    if (it == services.end()) return false;
    const ServiceRuntime& r = it->second;
    return accepting(r, generation) && r.readiness && r.readiness->kind == ReadinessKind::Waiting;
  });
}

bool port_in_list(uint16_t port, const std::vector<uint16_t>& ports) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Only the ends are trimmed, so "[::1]" becomes "::1", the form the scan's address lists use.
std::string trim_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

bool url_listener_attributed(uint16_t port,
                             const std::map<uint16_t, std::vector<std::string>>& addresses,
                             const ProbedUrl& url) {
  if (url.port != port || addresses.empty()) return false;
  return host_listed(addresses, port, trim_brackets(url.host));
}

void record_readiness_result(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                             uint64_t generation, ReadinessResult result,
                             std::optional<uint16_t> http_status,
                             const std::optional<ProbedUrl>& probed,
                             std::chrono::steady_clock::time_point now) {
  if (manager.quitting()) return;
  // The record is changed under the services lock, and the lambda only reports whether to emit.
  const bool changed = manager.with_services([&](ServiceTable& services) {
    auto it = services.find(service_id);
    if (it == services.end() || !accepting(it->second, generation)) return false;
    ServiceRuntime& r = it->second;
    uint64_t seconds = 0;
    uint64_t millis = 0;
    if (r.started_at) {
      // Clamped at zero, because `now` is taken before the lock and may be earlier than the start
      // time of the run.
      const auto elapsed = std::max(now - *r.started_at, std::chrono::steady_clock::duration{});
      seconds = static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(elapsed).count());
      millis = static_cast<uint64_t>(
          std::chrono::floor<std::chrono::milliseconds>(elapsed).count() % 1000);
    }
    // Ready is checked against the record as it stands now, since the listeners may have changed
    // after the probe looked. The port comes from the run's own launch spec, not from the caller.
    if (result == ReadinessResult::Ready) {
      if (!r.launch_spec || !r.launch_spec->readiness) return false;
      auto url = validate_readiness_url(*r.launch_spec->readiness);
      if (!url) return false;
      const uint16_t port = url.value().port;
      if (!r.listeners_known) {
        result = ReadinessResult::PortProbeUnavailable;
      } else if (!probed || !port_in_list(port, r.listener_ports) ||
                 !url_listener_attributed(port, r.listener_addresses, *probed)) {
        // The HTTP status is kept, so a 200 can be shown together with an unattributed listener.
        result = ReadinessResult::UnattributedListener;
      }
    }
    if (!r.readiness) return false;
    ReadinessState& block = *r.readiness;
    // Whole seconds decide: 29,999 ms gives 29 and is not slow, 30,000 ms is.
    const bool slow = seconds >= 30;
    // elapsed_ms is left out of the comparison on purpose of quiet: a repeated outcome takes no
    // new revision and emits nothing, and the stored time stays that of the last change. A service
    // without a listener is thus reported again when slow turns true.
    if (block.last_result == result && block.http_status == http_status && block.slow == slow) {
      return false;
    }
    // Ready is final for the block; a late result cannot take it back.
    if (block.kind == ReadinessKind::Ready) return false;
    block.elapsed_ms = seconds * 1000 + millis;
    block.slow = slow;
    block.last_result = result;
    block.http_status = http_status;
    if (result == ReadinessResult::Ready) block.kind = ReadinessKind::Ready;
    r.revision = manager.next_revision();
    return true;
  });
  // Emitted after the lambda has returned, because emit_service_status goes through with_services
  // itself.
  if (changed) emit_service_status(manager, app, service_id);
}

// Returns at once; the local shared_ptr may go, since the posted handler keeps the probe alive.
void readiness_probe_loop(const ManagerPtr& manager, const AppPtr& app, std::string service_id,
                          uint64_t generation, const Config& readiness, ReadinessTiming timing) {
  auto url = validate_readiness_url(readiness);
  if (!url) return;
  std::make_shared<ReadinessProbe>(manager, app, std::move(service_id), generation,
                                   std::move(url).value(), timing)
      ->start();
}

}  // namespace harbrine
