/*
 * Checks the path of the server's events from raw bytes to the queue the engine reads. The parser
 * is fed streams whole and cut at every place and has to give the same events, within a size
 * limit. After that events::run works on its own thread against a fake server, and what it makes
 * of the stream is popped from a bounded queue in order. That queue holds the task back when full
 * and takes repeated "changes" as one, so some tests fix its capacity before they start the task.
 * The task ends on a stop request, on a closed receiver or when its sleep returns false.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace vesk {
namespace {

using Events = std::vector<SseEvent>;

// One parser takes all the chunks, so a line or character cut between two of them is put together
// again. A failed push is recorded as a test failure and the remaining chunks still go in.
Events parse_chunks(const std::vector<std::string>& chunks) {
  SseParser p;
  Events out;
  for (const auto& c : chunks) {
    auto r = p.push(c);
    EXPECT_TRUE(r) << r.error().display();
    if (r) out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

struct StreamCase {
  const char* label;
  std::string stream;
  Events want;
};

// U+FFFD, the replacement character, in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// An event comes out at a blank line if it has a data line or a name other than "message". So
// "hello" alone is an event, an empty data line makes a "message" with empty data, and a bare
// "message" gives nothing.
std::vector<StreamCase> stream_cases() {
  // From data only one blank after the colon is removed, while a name is trimmed at both ends. A
  // CR counts as part of a line end only right before LF. In the last case the line " data: x"
  // starts with a blank, so its field name is unknown and the line is skipped.
  return {
      {"hello without data", "event: hello\n\n", {{"hello", ""}}},
      {"message with data", "data: x\n\n", {{"message", "x"}}},
      {"comments only", ": keep-alive\n: more\n\n", {}},
      {"message without data", "event: message\n\n", {}},
      {"two data lines", "data: a\ndata:b\n\n", {{"message", "a\nb"}}},
      {"one blank removed", "data:  x\n\n", {{"message", " x"}}},
      {"empty data line", "data:\n\n", {{"message", ""}}},
      {"trailing blanks kept", "data: x  \n\n", {{"message", "x  "}}},
      {"name trimmed", "event:  changes  \n\n", {{"changes", ""}}},
      {"capitalised field ignored", "Event: changes\ndata: d\n\n", {{"message", "d"}}},
      {"later event line wins", "event: a\nevent: b\n\n", {{"b", ""}}},
      {"id and retry ignored", "id: 7\nretry: 10\nevent: changes\n\n", {{"changes", ""}}},
      {"field without colon", "event\ndata\n\n", {}},
      {"two events in order", "event: hello\n\nevent: changes\ndata: 1\n\n", {{"hello", ""}, {"changes", "1"}}},
      {"crlf line ends", "event: hello\r\n\r\nevent: changes\r\n\n", {{"hello", ""}, {"changes", ""}}},
      {"lone cr stays", "data: a\rb\n\n", {{"message", "a\rb"}}},
      {"unfinished tail waits", "event: hello\n\nevent: changes\n", {{"hello", ""}}},
      {"multibyte kept whole", "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n", {{"message", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
      {"invalid bytes replaced", "event: a\xFF" "b\n\n", {{"a" + kReplacement + "b", ""}}},
      {"truncated character replaced", "data: \xE2\x82\n\n", {{"message", kReplacement}}},
      {"conflict json", "event: conflict\ndata: {\"id\":\"c\",\n data: x\ndata: \"itemId\":\"i\"}\n\n",
       {{"conflict", "{\"id\":\"c\",\n\"itemId\":\"i\"}"}}},
  };
}

TEST(SseParser, SameEventsWhateverTheSplit) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_chunks({c.stream}), c.want);
    // Runs from 0 to the full size, so an empty first chunk and an empty last chunk are tried as
    // well.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      EXPECT_EQ(parse_chunks({c.stream.substr(0, cut), c.stream.substr(cut)}), c.want) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // Single bytes split each multibyte character and each CRLF, so the parser can't judge either
    // before the rest has come.
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(parse_chunks(bytes), c.want) << "byte by byte";
  }
}

TEST(SseParser, EventsArriveWithTheChunkThatEndsThem) {
  SseParser p;
  auto a = p.push("event: hel");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  auto b = p.push("lo\n");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  // The first LF ends the blank line after "hello", which completes that event. The CR at the end
  // can't be judged yet: it is half of a line end or part of the name, depending on the next byte.
  auto c = p.push("\nevent: x\r");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Events{{"hello", ""}}));
  // The first LF completes the CRLF begun in the chunk before, and the CRLF after it is the blank
  // line that ends "x".
  auto d = p.push("\n\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Events{{"x", ""}}));
}

TEST(SseParser, OversizedEventFailsTheStream) {
  SseParser p(64);
  // 6 + 40 + 2 = 48 bytes, within the limit of 64.
  auto ok = p.push("data: " + std::string(40, 'a') + "\n\n");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  // 106 bytes with no line end: the parser has to fail on what it holds and not wait for the event
  // to finish.
  auto big = p.push("data: " + std::string(100, 'b'));
  EXPECT_FALSE(big);
}

TEST(LossyUtf8, ReplacesMaximalInvalidSequences) {
  struct Case {
    std::string in, want;
  };
  // Bytes that begin a valid character but are cut short become one mark together, as E2 82 and F0
  // 9F 98 do. FF and FE can't begin a character and get one mark each. The literal before "a" is
  // split so that the letter isn't read as another hex digit.
  const Case cases[] = {
      {"ok", "ok"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF\xFE", kReplacement + kReplacement},
      {"\xE2\x82" "a", kReplacement + "a"},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate: three bad bytes
      {"\xF0\x9F\x98", kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vesk

// ---- the task against the fake server ------------------------------------------------------------

#include <future>
#include <thread>

#include "fake_server.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Real waits, but short: repeated failures wait 20, 40, 80 and then 80 ms again, and a refused
// token waits 50 ms.
events::Timings fast_timings() {
  events::Timings t;
  t.first_delay = 20ms;
  t.max_delay = 80ms;
  t.signed_out_delay = 50ms;
  return t;
}

// Runs the task on its own thread against a fake server.
class EventTask : public ::testing::Test {
 protected:
  // The token is issued here and not in start, so a test can revoke it before the task first uses
  // it.
  void SetUp() override {
    server_.add_account("ann", "pw");
    token_ = server_.issue_token("ann");
    server_.events().set_keepalive(50ms);
  }
  void TearDown() override { stop(); }

  void start(std::size_t capacity = kServerEventQueueCapacity) {
    queue_ = std::make_unique<BoundedQueue<ServerEvent>>(capacity);
    auto client = Client::create(server_.url(), token_);
    ASSERT_TRUE(client) << client.error().display();
    // The client is copied into the thread, as the local one is gone when start returns. The queue
    // is used in place, so it has to stay until the thread has ended.
    task_ = std::jthread([this, c = *client](std::stop_token st) { events::run(c, *queue_, st, fast_timings()); });
  }
  void stop() {
    // TearDown calls this again after tests that stopped or joined the task themselves; the check
    // makes that second call do nothing.
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }
  // The next event, failing the test if none comes (a guard against hangs, not a timing check).
  ServerEvent next() {
    auto ev = queue_->pop_until(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(ev.has_value()) << "no event arrived";
    return ev.value_or(ServerEvent{ServerEvent::Lost{"(none)"}});
  }

  fake::FakeServer server_;
  std::string token_;
  std::unique_ptr<BoundedQueue<ServerEvent>> queue_;
  // Declared last and so destroyed first: the thread is stopped and joined while the queue and the
  // server it uses still exist.
  std::jthread task_;
};

const ServerEvent kHello{ServerEvent::Hello{}};
const ServerEvent kChanges{ServerEvent::Changes{}};

TEST_F(EventTask, HelloThenChangesFromTheStore) {
  start();
  EXPECT_EQ(next(), kHello);
  // Nothing is broadcast by hand: the write to the store makes the server send "changes".
  server_.store().put_file("/Docs/a.txt", "hello", 1000);
  EXPECT_EQ(next(), kChanges);
  auto req = server_.requests_to("/api/v1/events");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0].param("space"), "sync");
  EXPECT_EQ(req[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer " + token_);
}

TEST_F(EventTask, ConflictEventsAndUnreadableOnesDropped) {
  start();
  EXPECT_EQ(next(), kHello);
  server_.events().broadcast("conflict", R"({"id":"c1"})");  // no itemId: dropped
  server_.events().broadcast("conflict", "not json");
  server_.events().broadcast("other", "ignored");
  server_.events().broadcast("conflict", R"({"id":"c2","itemId":"i2","resolution":"server"})");
  // A dropped event leaves nothing in the queue, so c2 coming next shows that the three before it
  // were skipped.
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Conflict{ConflictEvent{"c2", "i2", "server"}}}));
  // The fields may also come as an array, in the order id, itemId, resolution; null leaves the
  // resolution unset.
  server_.events().broadcast("conflict", R"(["c3","i3",null])");
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Conflict{ConflictEvent{"c3", "i3", std::nullopt}}}));
}

TEST_F(EventTask, AResolvedConflictArrivesAsAConflictEvent) {
  start();
  EXPECT_EQ(next(), kHello);
  auto conflict = server_.book().add_conflict("item-7", "/Docs/a.txt", "up-1", "dev-1");
  ASSERT_TRUE(server_.resolve_conflict(conflict.id, "computer", 1700000000000));
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Conflict{ConflictEvent{conflict.id, "item-7", "computer"}}}));
}

TEST_F(EventTask, ClosedStreamIsLostThenReopened) {
  start();
  EXPECT_EQ(next(), kHello);
  server_.events().close_all();
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Lost{"the server closed the connection"}}));
  EXPECT_EQ(next(), kHello);
  // A second opened stream shows that the later "hello" came over a new connection.
  EXPECT_GE(server_.events().opened(), 2u);
}

TEST_F(EventTask, RefusedTokenIsSignedOutAndKeepsTrying) {
  server_.revoke_token(token_);
  start();
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::SignedOut{}}));
  // The second one shows that the task waits and asks again, and that equal events of this kind
  // aren't merged.
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::SignedOut{}}));
}

TEST_F(EventTask, ServerErrorsAreLostWithTheirText) {
  // Each fault answers one request, in the order given. The empty 500 is reported by its status
  // line and the 503 by the message in its body, and the third attempt gets the real stream.
  server_.inject("GET", "/api/v1/events", fake::Fault::respond(500, ""), 1);
  server_.inject("GET", "/api/v1/events", fake::Fault::error(503, "maintenance", "back soon"), 1);
  start();
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Lost{"HTTP 500 Internal Server Error"}}));
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Lost{"back soon"}}));
  EXPECT_EQ(next(), kHello);
}

TEST_F(EventTask, UnreachableServerIsLostAsANetworkFailure) {
  auto client = Client::create("http://127.0.0.1:1", std::nullopt);
  ASSERT_TRUE(client);
  // Declared before the task, so the task is stopped and joined before the queue goes.
  BoundedQueue<ServerEvent> queue(kServerEventQueueCapacity);
  std::jthread task([&, c = *client](std::stop_token st) { events::run(c, queue, st, fast_timings()); });
  auto ev = queue.pop_until(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(ev);
  auto* lost = std::get_if<ServerEvent::Lost>(&ev->value);
  ASSERT_NE(lost, nullptr);
  EXPECT_TRUE(lost->reason.starts_with("can't reach the server: error sending request")) << lost->reason;
}

TEST_F(EventTask, FullQueueHoldsTheStreamWithoutLosingEvents) {
  // With room for one event, "hello" fills the queue and the task has to wait with the conflicts
  // until the test pops.
  start(1);
  ASSERT_TRUE(server_.events().wait_for_opened(1, 20s));
  for (int i = 0; i < 5; ++i)
    server_.events().broadcast("conflict", R"({"id":"c)" + std::to_string(i) + R"(","itemId":"i"})");
  EXPECT_EQ(next(), kHello);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(next(), (ServerEvent{ServerEvent::Conflict{ConflictEvent{"c" + std::to_string(i), "i", std::nullopt}}}))
        << i;
}

// The engine reads the whole feed for any "changes": those queued behind another unread one are
// taken as one, and nothing else is merged.
TEST_F(EventTask, ChangesQueuedBehindAnUnreadOneAreTakenAsOne) {
  // Room for exactly what should be queued: "hello", one "changes" for the hundred, the conflict,
  // and "last" as a new "changes" because the conflict stands between. The size reaches 4 only
  // with that last one, so the wait below ends when all has been taken in.
  start(4);
  ASSERT_TRUE(server_.events().wait_for_opened(1, 20s));
  for (int i = 0; i < 100; ++i) server_.events().broadcast("changes", std::to_string(i));
  server_.events().broadcast("conflict", R"({"id":"c1","itemId":"i"})");
  server_.events().broadcast("changes", "last");
  // Everything sent is queued before the first is taken.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (queue_->size() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(next(), kHello);
  EXPECT_EQ(next(), kChanges);
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Conflict{ConflictEvent{"c1", "i", std::nullopt}}}));
  EXPECT_EQ(next(), kChanges);
  // Nothing else was queued: the next event is the one sent now.
  server_.events().broadcast("conflict", R"({"id":"c2","itemId":"i"})");
  EXPECT_EQ(next(), (ServerEvent{ServerEvent::Conflict{ConflictEvent{"c2", "i", std::nullopt}}}));
}

TEST(BoundedQueueMerge, OnlyTheLastQueuedItemStandsForTheNext) {
  BoundedQueue<int> q(8);
  auto same = [](int a, int b) { return a == b; };
  // The second 1 joins the first and the 2s become one. The next 1 stays, since the last queued
  // item is then a 2, although an equal one lies further ahead.
  for (int v : {1, 1, 2, 2, 2, 1, 3, 3}) ASSERT_TRUE(q.push_merged(v, same));
  std::vector<int> got;
  while (auto v = q.try_pop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 1, 3}));
  // From here a push returns false, which tells the sender that nobody reads any more.
  q.close_receiver();
  EXPECT_FALSE(q.push_merged(3, same));
}

TEST_F(EventTask, DelaysDoubleToTheCapResetOnHelloAndWaitLongerAfterRefusal) {
  // Each attempt's outcome in turn, and the delay the task must wait after it.
  struct Step {
    const char* what;
    long long delay_ms;
  };
  // The delay doubles from 1000 and stops at 30000, where 32000 would follow 16000. Only a stream
  // that delivered "hello" resets it: the plain "close" sends a comment and still waits 30000. A
  // refusal waits 60000, and the failure after it waits 30000, not the 4000 that doubling 2000
  // would give.
  const Step steps[] = {
      {"fail", 1000},  {"fail", 2000},   {"fail", 4000},      {"fail", 8000},   {"fail", 16000},
      {"fail", 30000}, {"fail", 30000},  {"hello+close", 1000}, {"fail", 2000}, {"refuse", 60000},
      {"fail", 30000}, {"close", 30000}, {"hello+close", 1000},
  };
  std::mutex m;
  std::vector<long long> delays;
  std::size_t attempt = 0;
  std::vector<std::jthread> closers;
  // "hello+close" sets no fault, so the fake server answers with its real stream.
  auto apply = [&](std::size_t i) {
    // Sets up how the server answers attempt i.
    const std::string what = steps[i].what;
    server_.clear_faults();
    if (what == "fail") server_.inject("GET", "/api/v1/events", fake::Fault::respond(500, ""), 1);
    if (what == "refuse") server_.inject("GET", "/api/v1/events", fake::Fault::error(401, "unauthorized", "no"), 1);
    if (what == "close") server_.inject("GET", "/api/v1/events", fake::Fault::respond(200, ": x\n\n", "text/event-stream"), 1);
  };
  apply(0);
  queue_ = std::make_unique<BoundedQueue<ServerEvent>>(kServerEventQueueCapacity);
  auto client = Client::create(server_.url(), token_);
  ASSERT_TRUE(client);
  events::Timings timings;
  // Takes the place of the real wait: it records the delay, sets up the next answer and returns at
  // once. The task calls it between attempts, so the faults change while no request is under way.
  timings.sleep = [&](std::chrono::milliseconds d, std::stop_token st) {
    std::size_t next_attempt;
    {
      std::lock_guard lock(m);
      delays.push_back(d.count());
      next_attempt = ++attempt;
    }
    // False ends the task after the last step, so 13 steps give 13 delays.
    if (next_attempt >= std::size(steps)) return false;
    // A stream that delivered "hello" is closed by the server once the event is through.
    if (std::string(steps[next_attempt].what) == "hello+close") {
      // Read before the attempt begins, so the target is the stream that is about to open.
      const auto target = server_.events().opened() + 1;
      // Needs its own thread: the stream opens only after this hook has returned.
      closers.emplace_back([this, target] {
        server_.events().wait_for_opened(target, 20s);
        server_.events().close_all();
      });
    }
    apply(next_attempt);
    return !st.stop_requested();
  };
  task_ = std::jthread([&, c = *client](std::stop_token st) { events::run(c, *queue_, st, timings); });
  // Joins without a stop request, as the hook above ends the task.
  task_.join();
  closers.clear();
  ASSERT_EQ(delays.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(delays[i], steps[i].delay_ms) << "after attempt " << i << " (" << steps[i].what << ")";
}

TEST_F(EventTask, StopsWhileTheStreamIsOpen) {
  start();
  EXPECT_EQ(next(), kHello);
  auto stopped = std::async(std::launch::async, [this] { stop(); });
  // A hang guard: the task must notice the stop while it waits on the open stream.
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

TEST_F(EventTask, EndsWhenTheEngineSideIsGone) {
  start();
  EXPECT_EQ(next(), kHello);
  queue_->close_receiver();
  // Gives the task something to push, and the push to the closed queue fails.
  server_.events().broadcast("changes", "{}");
  // Joins without asking for a stop, so the task has to end by itself.
  auto joined = std::async(std::launch::async, [this] { task_.join(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace vesk
