/*
 * Sends requests through the Unix socket of a running McpHost and checks the bytes that come back,
 * the last outcome kept in the service state and the events recorded. A test calls open() first:
 * it installs a dispatcher and the shared hooks, pairs a profile and empties the recorder. Most
 * race tests park a request in a Hold at one of two hook points, after admission or before the
 * recheck, change something meanwhile, then let it go. Events arrive later than replies, so checks
 * on them first wait for a count or for a marker call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/commands.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/private_files.h"
#include "mcp/service.h"
#include "mcp_host.h"

namespace harbrine::mcp {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::envelope_code;
using testing::McpHost;
using testing::RawClient;
using testing::request_for;

// A success envelope naming the method, so the test sees the call ran.
json::Value echo(DispatchCall& c) {
  return json::Object{{"data", json::Object{{"method", c.request.method}}}, {"ok", true}};
}

// Holds the requests it is given to until released (bounded).
class Hold {
 public:
  // Without a filter every request is held. With one, a request it turns down passes straight
  // through and is not counted as arrived.
  explicit Hold(std::function<bool(const Request&)> which = {}) : which_(std::move(which)) {}
  void operator()(const Request& r) {
    // The filter runs before the mutex is taken, so several server threads may be inside it at
    // once.
    if (which_ && !which_(r)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    // Waiting gives up the mutex, so more requests can arrive and release() can get in. After 20 s
    // the request goes on unreleased, so a test that failed early ends instead of hanging.
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  // False when fewer than n requests came within 10 s. The count is a running total that release()
  // does not reset.
  bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays true for good: a request arriving later passes at once, so each fresh stop needs a new
    // Hold.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::function<bool(const Request&)> which_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

class RequestPath : public ::testing::Test {
 protected:
  // The host is given the same hooks object the fixture keeps, so a test can set, replace or clear
  // a hook after open() as well as before it.
  void open(ToolDispatcher dispatcher = echo) {
    auto options = host.options(std::move(dispatcher));
    options.hooks = hooks;
    ASSERT_TRUE(host.open(std::move(options)));
    profile = host.pair();
    socket = host.endpoint()->socket;
    // The enable's "connect" and the "pair" arrive asynchronously.
    EXPECT_TRUE(host.diagnostics.recorded->wait_for(2, 5s));
    // Clearing before both were in would let a late one pass for an event of the test.
    host.diagnostics.recorded->clear();
  }
  // The events recorded before one successful call: once that call's own
  // ("read", true) has arrived last, everything before it has too (the
  // journal keeps the order).
  std::vector<std::pair<std::string, bool>> events_through_a_call() {
    // This call also sets the connection's last outcome, so a test that expects none has to check
    // that before coming here.
    EXPECT_TRUE(call(socket, request_for(profile)));
    const std::pair<std::string, bool> marker{"read", true};
    auto events = host.mcp_events();
    // Sleeps for at most 1000 times 5 ms, about 5 s. A ("read", true) already last in the list
    // would be taken for the marker, so the recorder must not end in one when this is called.
    for (int i = 0; i < 1000 && (events.empty() || events.back() != marker); ++i) {
      std::this_thread::sleep_for(5ms);
      events = host.mcp_events();
    }
    EXPECT_FALSE(events.empty());
    // The marker belongs to this helper's own call, not to what the test did.
    if (!events.empty()) events.pop_back();
    return events;
  }
  // Looks up the current profile's connection under the service's lock and copies the text out, so
  // the result stays valid once the lock is gone. nullopt means no outcome is stored for it.
  std::optional<std::string> last_outcome() {
    auto s = host.service();
    auto lock = s->lock();
    auto it = s->state().last_outcome.find(profile.connection_id);
    if (it == s->state().last_outcome.end()) return std::nullopt;
    return it->second;
  }
  // Everything the server sends for `bytes`.
  std::string raw(const std::string& bytes) {
    RawClient client(socket);
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    auto got = client.read_to_end();
    EXPECT_TRUE(got) << "no end of stream";
    // When the end never comes the result is "?", which cannot be mistaken for the empty answer
    // many tests expect.
    return got.value_or("?");
  }

  // The fixture outlives the locals of a test body, so a dispatcher or hook that captures such
  // locals must get no request after the body ends.
  McpHost host;
  std::shared_ptr<RequestHooks> hooks = std::make_shared<RequestHooks>();
  Profile profile;
  std::string socket;
};

TEST_F(RequestPath, MalformedFramesGetNoReplyAndRecordNothing) {
  open();
  const std::string good = serialize(request_for(profile));
  // Relies on how serialize() writes a request: compact, with api_major as the first key. If the
  // text to replace were not found, replace() would throw, so a changed format cannot quietly turn
  // a case into a valid frame.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t + "\n";
  };
  Request stranger = request_for(profile);
  // Well formed, but no pairing has handed it out.
  stranger.connection_id = "00000000-0000-4000-8000-000000000001";
  Request v2 = request_for(profile);
  v2.api_major = 2;
  // Version 2 from a known connection is answered with incompatible-version, as the next test
  // shows. Here the unknown connection has to win, so nothing is sent.
  v2.connection_id = stranger.connection_id;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"extra key", with("{\"api_major\"", "{\"x\":1,\"api_major\"")},
      {"missing arguments", with(",\"arguments\":{}", "")},
      {"repeated key", with("{\"api_major\":1", "{\"api_major\":1,\"api_major\":1")},
      {"trailing text", good + "x\n"},
      {"api_major 1.0", with("{\"api_major\":1", "{\"api_major\":1.0")},
      {"no line feed", good},
      {"unknown connection", serialize(stranger) + "\n"},
      {"api_major 2 of an unknown connection", serialize(v2) + "\n"},
      {"over the frame limit", std::string(kMaxRequestFrame + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // To the server, a client that has merely not sent its line feed yet looks slow, not wrong.
    // Shutting down the sending side ends the frame for certain, while the reading side stays open
    // to catch a reply.
    if (std::string(c.name) == "no line feed") {
      RawClient client(socket);
      client.send(c.bytes);
      ::shutdown(client.fd(), SHUT_WR);
      EXPECT_EQ(client.read_to_end(), "");
      continue;
    }
    EXPECT_EQ(raw(c.bytes), "");
  }
  // Checked first, because the marker call on the next line succeeds and sets an outcome of its
  // own.
  EXPECT_FALSE(last_outcome());
  EXPECT_TRUE(events_through_a_call().empty());
}

TEST_F(RequestPath, RefusalsAfterAdmissionAnswerTheirEnvelope) {
  open();
  struct Case {
    const char* name;
    // Spoils one field of an otherwise valid request, so the code that comes back can only be due
    // to that field.
    std::function<void(Request&)> edit;
    std::string code;
    // A wrong token or store epoch is recorded as a failed "auth"; a wrong version or id is
    // answered without an event.
    bool auth_event;
  } cases[] = {
      {"api_major 2", [](Request& r) { r.api_major = 2; }, "incompatible-version", false},
      {"id not a uuid", [](Request& r) { r.id = "not-a-uuid"; }, "unauthorized", false},
      {"forged token", [](Request& r) { r.token = std::string(64, '0'); }, "unauthorized", true},
      {"short token", [](Request& r) { r.token.pop_back(); }, "unauthorized", true},
      {"old store epoch",
       [](Request& r) { r.store_epoch = "11111111-2222-4333-8444-555555555555"; }, "unauthorized",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous round's marker call, which would otherwise end this round's wait too
    // early.
    host.diagnostics.recorded->clear();
    // Empty in the first round, but "Succeeded" from the second on, because each round ends with a
    // successful marker call. Hence the comparison instead of a fixed value.
    const auto outcome_before = last_outcome();
    Request r = request_for(profile);
    c.edit(r);
    auto reply = call(socket, r);
    ASSERT_TRUE(reply);
    // The reply says version 1 even to the request that asked for 2, and it repeats the id as
    // sent, even "not-a-uuid".
    EXPECT_EQ(reply->api_major, 1u);
    EXPECT_EQ(reply->id, r.id);
    EXPECT_EQ(envelope_code(reply->result), c.code);
    // The key is present but null: a refusal does not say which instance answered.
    EXPECT_TRUE(reply->result.find("app_instance_id")->is_null());
    EXPECT_EQ(last_outcome(), outcome_before);
    using Events = std::vector<std::pair<std::string, bool>>;
    // For the forged token this is one ("auth", false); for "api_major 2" the list is empty.
    const Events expected = c.auth_event ? Events{{"auth", false}} : Events{};
    EXPECT_EQ(events_through_a_call(), expected);
    // The token never shows up in what was recorded.
    for (const Event& e : host.diagnostics.recorded->events()) {
      EXPECT_EQ(write_event_json(e).find(profile.token), std::string::npos);
    }
  }
}

TEST_F(RequestPath, ADispatchedCallSetsTheOutcomeAndItsCategory) {
  // While null, the dispatcher echoes; otherwise it returns this value as the tool's envelope. It
  // is set only between calls.
  json::Value next;
  open([&](DispatchCall& c) -> json::Value {
    if (!next.is_null()) return next;
    return echo(c);
  });
  Request upper = request_for(profile);
  // The id goes out in upper case and in braces. It must be accepted in that form and come back
  // letter for letter, so that the caller can match it by plain comparison.
  for (char& ch : upper.id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.id = "{" + upper.id + "}";
  auto reply = call(socket, upper);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, upper.id);
  EXPECT_EQ(envelope_code(reply->result), "");
  EXPECT_EQ(last_outcome(), "Succeeded");

  // A hash stored in upper case (as a hand-edited file may hold it) matches.
  {
    // The inner block gives the lock back before the next call goes out.
    auto s = host.service();
    auto lock = s->lock();
    for (char& ch : s->state().registry.connections[0].token_hash) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
  }
  reply = call(socket, request_for(profile));
  ASSERT_TRUE(reply);
  EXPECT_EQ(envelope_code(reply->result), "");

  struct Case {
    std::string method;
    json::Value arguments;
    // Null means that the dispatcher echoes a success.
    json::Value envelope;
    // Depends on the arguments as well as the method: add_services with mode "apply" counts as
    // "apply", create_project without a mode as "preview". An unknown tool counts as "read".
    std::string category;
    bool ok;
    // "Succeeded" or the envelope's error code. The last row has the number 7 for a code, which is
    // no text to store, so the outcome falls back to "unavailable".
    std::string outcome;
  } cases[] = {
      {"start_service", json::Value::object(), json::Value(), "control", true, "Succeeded"},
      {"update_service", json::Value::object(), error("state-changed"), "edit", false,
       "state-changed"},
      {"create_project", json::Value::object(), json::Value(), "preview", true, "Succeeded"},
      {"add_services", json::Object{{"mode", "apply"}}, json::Value(), "apply", true, "Succeeded"},
      {"no_such_tool", json::Value::object(), error("invalid-argument"), "read", false,
       "invalid-argument"},
      {"list_projects", json::Value::object(),
       json::Object{{"error", json::Object{{"code", 7}}}, {"ok", false}}, "read", false,
       "unavailable"},
  };
  // One event per call so far; they arrive asynchronously.
  size_t recorded = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    next = c.envelope;
    ASSERT_TRUE(call(socket, request_for(profile, c.method, c.arguments)));
    // One more event per round: the first row waits for the third event, the sixth for the eighth.
    // The size check below then fails if a call recorded more than one.
    ASSERT_TRUE(host.diagnostics.recorded->wait_for(++recorded, 5s));
    const auto events = host.mcp_events();
    ASSERT_EQ(events.size(), recorded);
    EXPECT_EQ(events.back(), (std::pair<std::string, bool>{c.category, c.ok}));
    EXPECT_EQ(last_outcome(), c.outcome);
  }
}

// A job still on the service's pool when the io_context's owner tears the
// runtime down: the teardown waits for it, so the connection the job ends
// never outlives the io_context its strand, socket and timer belong to.
TEST(RequestPathTeardown, WaitsForAJobStillOnThePool) {
  auto hooks = std::make_shared<RequestHooks>();
  // Declared before the host so that it is destroyed after it, since the hook keeps only a
  // reference.
  Hold hold;
  // A Hold has a mutex and cannot be copied, while std::function needs something it can copy,
  // hence std::ref.
  hooks->before_recheck = std::ref(hold);
  auto host = std::make_unique<McpHost>();
  auto options = host->options(echo);
  options.hooks = hooks;
  ASSERT_TRUE(host->open(std::move(options)));
  // Copied out, because the calling thread may still use both while the host is being destroyed.
  const Profile profile = host->pair();
  const std::string socket = host->endpoint()->socket;
  auto pending = std::async(std::launch::async, [&] { return call(socket, request_for(profile)); });
  // From here the job sits on the pool, past the dispatcher and short of its recheck.
  ASSERT_TRUE(hold.wait_arrived(1));

  auto teardown = std::async(std::launch::async, [&] { host.reset(); });
  // A timeout is the wanted result: while the job is held, reset() must not return.
  EXPECT_EQ(teardown.wait_for(200ms), std::future_status::timeout) << "did not wait for the job";
  hold.release();
  ASSERT_EQ(teardown.wait_for(15s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(envelope_code(reply->result), "unauthorized");  // the exit came between
}

TEST_F(RequestPath, FrameLimitsAndBytesAfterTheLineFeed) {
  // Atomic because the dispatcher runs on the server's threads while the test reads it here.
  std::atomic<int> calls{0};
  open([&](DispatchCall& c) {
    ++calls;
    return echo(c);
  });
  // Exactly the limit, then its line feed: parsed.
  Request big = request_for(profile, "get_capabilities", json::Object{{"pad", ""}});
  // The size with an empty pad. Each 'p' is written as one byte, without escaping, so
  // kMaxRequestFrame - base of them bring the frame to the limit exactly; the assertion below
  // confirms it.
  const size_t base = serialize(big).size();
  big.arguments = json::Object{{"pad", std::string(kMaxRequestFrame - base, 'p')}};
  ASSERT_EQ(serialize(big).size(), kMaxRequestFrame);
  auto reply = call(socket, big);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, big.id);

  // A second request after the first line feed is never read.
  Request first = request_for(profile);
  const std::string got = raw(serialize(first) + "\n" + serialize(request_for(profile)) + "\n");
  // The id occurs at one place only. An absent id would satisfy this too, so the line count below
  // pins the answer to one reply.
  EXPECT_EQ(got.find(first.id), got.rfind(first.id));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
  // One for the frame at the limit and one for the first of the pair.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(RequestPath, AThrowingDispatcherClosesWithoutAReplyAndTheListenerGoesOn) {
  bool thrown = false;
  open([&](DispatchCall& c) -> json::Value {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("tool failed");
    }
    return echo(c);
  });
  EXPECT_EQ(raw(serialize(request_for(profile)) + "\n"), "");
  EXPECT_FALSE(last_outcome());
  EXPECT_TRUE(events_through_a_call().empty());
  // One call more than may be in flight, one after another: they all succeed only if finished
  // calls give their place back.
  for (int i = 0; i < int(kMaxInflightPerConnection) + 1; ++i) {
    ASSERT_TRUE(call(socket, request_for(profile))) << i;
  }
  EXPECT_EQ(last_outcome(), "Succeeded");
}

TEST_F(RequestPath, TheDefaultDispatcherAnswersUnavailable) {
  open(unavailable_dispatcher);
  auto reply = call(socket, request_for(profile));
  ASSERT_TRUE(reply);
  EXPECT_EQ(envelope_code(reply->result), "unavailable");
  EXPECT_EQ(last_outcome(), "unavailable");
  // The reply can be here before its event is.
  ASSERT_TRUE(host.diagnostics.recorded->wait_for(1, 5s));
  EXPECT_EQ(host.mcp_events(), (std::vector<std::pair<std::string, bool>>{{"read", false}}));
}

TEST_F(RequestPath, EightInFlightPerConnection) {
  open();
  const Profile first = profile;
  const Profile second = host.pair("Second");
  // Holds calls of the first connection only, so the second one can show that its count is
  // separate.
  Hold only_first([&](const Request& r) { return r.connection_id == first.connection_id; });
  hooks->after_admission = std::ref(only_first);

  std::vector<std::future<std::optional<Reply>>> held;
  for (size_t i = 0; i < kMaxInflightPerConnection; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return call(socket, request_for(first)); }));
  }
  // All eight must be counted before the ninth is sent. Otherwise the ninth could take a place and
  // one of the eight be turned away.
  ASSERT_TRUE(only_first.wait_arrived(int(kMaxInflightPerConnection)));
  // Turned away by closing, without an envelope.
  EXPECT_EQ(raw(serialize(request_for(first)) + "\n"), "");
  auto other = call(socket, request_for(second));
  ASSERT_TRUE(other);
  EXPECT_EQ(envelope_code(other->result), "");

  only_first.release();
  for (auto& f : held) {
    auto reply = f.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(envelope_code(reply->result), "");
  }
  // Every count was given back.
  hooks->after_admission = {};
  std::vector<std::future<std::optional<Reply>>> again;
  for (size_t i = 0; i < kMaxInflightPerConnection; ++i) {
    again.push_back(
        std::async(std::launch::async, [&] { return call(socket, request_for(first)); }));
  }
  // A call that found no free place would come back empty.
  for (auto& f : again) EXPECT_TRUE(f.get());
}

TEST_F(RequestPath, AChangeBetweenTheCallAndItsReplyMakesItUnauthorized) {
  struct Case {
    const char* name;
    std::function<void(McpHost&, const Profile&)> change;
  } cases[] = {
      {"edit", [](McpHost& h,
                  const Profile& p) { ASSERT_TRUE(mcp_edit(*h.app, p.connection_id, {}).ok()); }},
      {"revoke", [](McpHost& h, const Profile& p) { (void)mcp_revoke(*h.app, p.connection_id); }},
      {"disable", [](McpHost& h, const Profile&) { ASSERT_TRUE(mcp_enable(*h.app, false).ok()); }},
      {"exit", [](McpHost& h, const Profile&) { stop_mcp_service(*h.service()); }},
  };
  // The hook stays the same for all rounds and goes through this pointer, because a released Hold
  // stays open and each round needs a fresh one. While it is null, requests pass.
  Hold* current = nullptr;
  hooks->before_recheck = [&](const Request& r) {
    if (current != nullptr) (*current)(r);
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda limits the lock to this read, so it is free again before the service may be
    // enabled below.
    const bool accepting = [&] {
      auto lock = host.service()->lock();
      return host.service()->state().accepting;
    }();
    // True after the "disable" round; an edit or a revoke leaves the listener running.
    if (!accepting || !host.service()->listening()) {
      ASSERT_TRUE(mcp_enable(*host.app, true).ok());
    }
    // A new pairing for each round, since "revoke" takes the old one away. The endpoint is read
    // again because enabling may have bound anew.
    profile = host.pair(c.name);
    socket = host.endpoint()->socket;
    Hold hold;
    current = &hold;
    auto pending =
        std::async(std::launch::async, [&] { return call(socket, request_for(profile)); });
    ASSERT_TRUE(hold.wait_arrived(1));
    // The dispatcher has already run and only the reply is outstanding, so the change falls
    // exactly between the two.
    c.change(host, profile);
    hold.release();
    auto reply = pending.get();
    // The Hold dies at the end of this round, so the hook must stop pointing at it.
    current = nullptr;
    ASSERT_TRUE(reply);
    EXPECT_EQ(envelope_code(reply->result), "unauthorized");
    // The reply is withheld, but the tool did run, and the stored outcome says so.
    EXPECT_EQ(last_outcome(), "Succeeded");
  }
}

TEST_F(RequestPath, ChangesBeforeTheJobAreJudgedByTheJob) {
  Hold* current = nullptr;
  // Stops the request earlier than the test above: admitted, but not yet judged by the job. So the
  // same edit that spoils the reply there does no harm here.
  hooks->after_admission = [&](const Request& r) {
    if (current != nullptr) (*current)(r);
  };
  open();
  // An edit before the job: the call runs under the new grants and stands.
  {
    Hold hold;
    current = &hold;
    auto pending =
        std::async(std::launch::async, [&] { return call(socket, request_for(profile)); });
    ASSERT_TRUE(hold.wait_arrived(1));
    ASSERT_TRUE(mcp_edit(*host.app, profile.connection_id, {}).ok());
    hold.release();
    auto reply = pending.get();
    current = nullptr;
    ASSERT_TRUE(reply);
    EXPECT_EQ(envelope_code(reply->result), "");
  }
  // A revoke before the job: refused there, without an event.
  {
    Hold hold;
    current = &hold;
    ASSERT_TRUE(host.diagnostics.recorded->wait_for(2, 5s));  // the call's and the edit's
    host.diagnostics.recorded->clear();
    auto pending =
        std::async(std::launch::async, [&] { return call(socket, request_for(profile)); });
    ASSERT_TRUE(hold.wait_arrived(1));
    (void)mcp_revoke(*host.app, profile.connection_id);
    hold.release();
    auto reply = pending.get();
    current = nullptr;
    ASSERT_TRUE(reply);
    EXPECT_EQ(envelope_code(reply->result), "unauthorized");
    ASSERT_TRUE(host.diagnostics.recorded->wait_for(1, 5s));  // the revoke's own
    // Exactly one event: the refused call adds none of its own.
    EXPECT_EQ(host.mcp_events(), (std::vector<std::pair<std::string, bool>>{{"revoke", true}}));
  }
}

TEST_F(RequestPath, TransientAcceptErrorsPauseTheListenerWithoutEndingIt) {
  std::atomic<int> accepts{0};
  // Returns the errno that accept is to report, or 0 for no error. The first three accepts get
  // EMFILE, ENOBUFS and EINTR, and the fourth goes through.
  hooks->accept_error = [&] {
    const int n = accepts++;
    return n < 3 ? (n == 0 ? EMFILE : n == 1 ? ENOBUFS : EINTR) : 0;
  };
  open();
  // Starts the series afresh for the call below, whatever open() has used up.
  accepts = 0;
  auto reply = call(socket, request_for(profile));
  ASSERT_TRUE(reply);
  EXPECT_EQ(envelope_code(reply->result), "");
  // Three failures and at least one accept that worked.
  EXPECT_GE(accepts.load(), 4);
  EXPECT_TRUE(host.service()->listening());

  // Any other accept error ends the listener; enabling binds again.
  hooks->accept_error = [] { return EBADF; };
  // Connecting gives the listener something to accept, and so an error to meet.
  RawClient poke(socket);
  for (int i = 0; i < 1000 && host.service()->listening(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(host.service()->listening());
  // Must go before enabling, or the new listener would end at its first accept as well.
  hooks->accept_error = {};
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  // Uses the endpoint as it is now, not the saved path. The pairing has survived the listener's
  // end.
  EXPECT_TRUE(call(host.endpoint()->socket, request_for(profile)));
}

TEST_F(RequestPath, ThirtyTwoConnectionsAtOnce) {
  open();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (size_t i = 0; i < kMaxSocketConnections; ++i) {
    silent.push_back(std::make_unique<RawClient>(socket));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Each silent one has been accepted once the check below passes: accepts
  // happen in connection order, so the 33rd is refused at once.
  RawClient extra(socket);
  // The limit of 5 s is shorter than the ten seconds a silent client is allowed, so an end seen
  // here is a refusal and not that timeout.
  EXPECT_EQ(extra.read_to_end(5s), "");
  // Destroying the client closes its socket.
  silent.pop_back();
  // The freed slot serves the next connection (the server sees the close
  // asynchronously, so allow it a moment).
  std::optional<Reply> reply;
  for (int attempt = 0; attempt < 200 && !reply; ++attempt) {
    reply = call(socket, request_for(profile), 5s);
    if (!reply) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reply);
}

TEST_F(RequestPath, ASilentClientIsClosedAfterTenSeconds) {
  open();
  RawClient client(socket);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read_to_end(20s), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The clock here starts after the connect, so the server's ten seconds may have begun slightly
  // earlier; half a second allows for that.
  EXPECT_GE(waited, 9500ms);
  EXPECT_TRUE(call(socket, request_for(profile)));
}

TEST_F(RequestPath, APeerOfAnotherUserIsClosedWithoutAByte) {
  open();
  // Loosen the way to the socket so that the other user can connect at all.
  // The server may close before the request is all sent: a broken pipe or a
  // reset is the same end as end of stream.
  std::string dir = parent_path(socket);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  // Opens each directory from the socket's own up to the test root and stops at the root's parent.
  // With a root of /tmp/x and a socket in /tmp/x/run, it changes /tmp/x/run and /tmp/x and leaves
  // /tmp alone.
  for (std::string d = dir; d != host.root.path().parent_path().string(); d = parent_path(d)) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  }
  // A valid request with the real token, so the user is the only thing left to refuse.
  const std::string line = serialize(request_for(profile)) + "\n";
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(10)\n"
      "s.connect(sys.argv[1])\n"
      "data=b''\n"
      "try:\n"
      "  s.sendall(sys.argv[2].encode())\n"
      "  while True:\n"
      "    b=s.recv(65536)\n"
      "    if not b: break\n"
      "    data+=b\n"
      "except (ConnectionResetError, BrokenPipeError): pass\n"
      "print(len(data))\n";
  testing::ChildOptions options;
  options.as_unprivileged_user = true;
  auto result = testing::run_child({"/usr/bin/python3", "-c", script, socket, line}, 20s, options);
  EXPECT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "0\n");
  EXPECT_FALSE(last_outcome());
  // The same socket with the same loosened modes still serves its own user.
  EXPECT_TRUE(call(socket, request_for(profile)));
}

}  // namespace
}  // namespace harbrine::mcp
