// The watch cell, the channel ends, the manual clock and thread names.
#include "util/watch_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "util/bounded_queue.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;

// A reader remembers the version it last saw, and has_changed compares versions, not values.
// Taking or marking moves that one reader forward and leaves the others alone.
TEST(WatchCell, ReadersKeepTheirOwnVersion) {
  WatchCell<int> cell(1);
  auto a = cell.subscribe();
  EXPECT_FALSE(a.has_changed()) << "the value at subscription counts as seen";
  cell.replace(1);
  EXPECT_TRUE(a.has_changed()) << "a replacement wakes even when equal";
  auto b = cell.subscribe();
  EXPECT_FALSE(b.has_changed());
  EXPECT_EQ(a.get(), 1);
  EXPECT_TRUE(a.has_changed()) << "get doesn't mark";
  EXPECT_EQ(a.take(), 1);
  EXPECT_FALSE(a.has_changed());

  EXPECT_FALSE(cell.modify([](int&) { return false; }));
  EXPECT_FALSE(a.has_changed()) << "an unchanged modify wakes nobody";
  // The callback's result decides whether readers are told: ++v yields 2, which converts to true.
  EXPECT_TRUE(cell.modify([](int& v) { return ++v; }));
  EXPECT_TRUE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  auto copy = b;
  b.mark_seen();
  EXPECT_TRUE(copy.has_changed()) << "a copied reader keeps its own version";
}

TEST(WatchCell, ClosesWhenTheLastSenderGoesAndKeepsTheValue) {
  // Held in an optional so that this one sender can be destroyed in mid-test while its copy lives
  // on.
  std::optional<WatchCell<std::string>> cell(std::in_place, "first");
  auto other = *cell;
  auto reader = cell->subscribe();
  cell->replace("last");
  reader.mark_seen();
  cell.reset();
  EXPECT_FALSE(reader.closed()) << "a copy still sends";
  other.replace("later");
  { auto gone = std::move(other); }
  // Moving the last sender into the inner block ended it at the closing brace; the moved-from
  // object no longer counts as a sender.
  EXPECT_TRUE(reader.closed());
  EXPECT_EQ(reader.get(), "later");
  EXPECT_EQ(reader.wait(), WatchWait::Changed) << "an unseen value comes first";
  reader.mark_seen();
  EXPECT_EQ(reader.wait(), WatchWait::Closed);
}

TEST(WatchCell, WaitEndsOnChangeDeadlineOrStop) {
  ManualClock clock;
  WatchCell<int> cell(0);
  auto reader = cell.subscribe();

  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = static_cast<int>(reader.wait_until(clock.now() + milliseconds(100), {}, clock)); });
  // The waiter works out its deadline from the clock in its own thread. Advancing before it sleeps
  // would push the deadline back by the same amount, and the wait would not end at 100 ms.
  ASSERT_TRUE(clock.await_sleepers(1));
  clock.advance(milliseconds(99));
  // Waits until the sleeper has looked at the 99 ms mark. Without this, a result of -1 might just
  // mean that the thread hadn't woken yet.
  ASSERT_TRUE(clock.await_seen(clock.now()));
  EXPECT_EQ(result.load(), -1);
  clock.advance(milliseconds(1));
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(WatchWait::Timeout));

  // Instant::max() takes the deadline out of play, so the replacement is what ends this wait.
  std::jthread changed([&] { result = static_cast<int>(reader.wait_until(Clock::Instant::max(), {}, clock)); });
  ASSERT_TRUE(clock.await_sleepers(1));
  cell.replace(5);
  changed.join();
  EXPECT_EQ(result.load(), static_cast<int>(WatchWait::Changed));

  // The 5 is still unseen by this reader; unless it is marked, the next wait would return Changed
  // at once and never reach the stop request.
  reader.mark_seen();
  std::stop_source stop;
  std::jthread stopped([&] { result = static_cast<int>(reader.wait_until(Clock::Instant::max(), stop.get_token(), clock)); });
  ASSERT_TRUE(clock.await_sleepers(1));
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(result.load(), static_cast<int>(WatchWait::Stopped));

  // The system clock's real wait.
  EXPECT_EQ(reader.wait_until(Clock::system()->now() + milliseconds(1), {}, *Clock::system()), WatchWait::Timeout);
}

TEST(Channel, SendersShareACountAndAGoneReceiverFailsSends) {
  auto [tx, rx] = make_channel<int>(2);
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.try_send(2));
  EXPECT_FALSE(tx2.try_send(3)) << "full";
  { auto gone = std::move(tx); }
  // finished needs two things: no senders left and an empty queue. Here one sender and two items
  // remain; after the second sender goes, the items still have to be received.
  EXPECT_FALSE(rx.finished());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.finished()) << "not drained yet";
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.finished());

  auto [tx3, rx3] = make_channel<int>(1);
  EXPECT_TRUE(tx3.send(1));
  std::atomic<bool> returned{false};
  // The queue holds one item and is full, so this send has to wait for room. The thread owns a
  // copy of the sender, which leaves tx3 usable for the checks after the join.
  std::jthread blocked([&, tx = tx3] {
    EXPECT_FALSE(tx.send(2)) << "the receiver went while it waited";
    returned = true;
  });
  { auto gone = std::move(rx3); }
  // The join returns only if losing the receiver released the waiting send; otherwise the test
  // would hang here.
  blocked.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(tx3.send(3));
  EXPECT_TRUE(tx3.receiver_gone());
  EXPECT_FALSE(QueueSender<int>{}.send(1)) << "an empty sender drops";
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000);
  const auto t0 = clock.now();
  EXPECT_EQ(clock.wall_ms(), 1000);
  // One advance moves both times together: the monotonic one by 250 ms and the wall time from 1000
  // to 1250.
  clock.advance(milliseconds(250));
  EXPECT_EQ(clock.now() - t0, milliseconds(250));
  EXPECT_EQ(clock.wall_ms(), 1250);
  clock.set_wall_ms(-5);
  EXPECT_EQ(clock.wall_ms(), 0) << "before the epoch reads 0";

  std::atomic<bool> slept{false};
  std::jthread sleeper([&] { slept = clock.sleep_until(clock.now() + milliseconds(10), {}); });
  // As the sleeper takes its deadline from the clock itself, the clock must not move until it is
  // asleep.
  ASSERT_TRUE(clock.await_sleepers(1));
  clock.advance(milliseconds(10));
  sleeper.join();
  EXPECT_TRUE(slept.load());
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Linux keeps at most 15 bytes of a thread name, so the full name is stored separately for our own
// use, such as in log lines.
TEST(ThreadName, CutForTheSystemWholeForUs) {
  std::string system, whole;
  std::string logged;
  vesk::log::set_filter([](vesk::log::Level, std::string_view) { return true; });
  // The sink notes the name of the thread it runs on. Finding the worker's name there shows that
  // it is called on the logging thread.
  vesk::log::set_sink([&](vesk::log::Level, std::string_view, std::string_view) { logged = thread::name(); });
  std::thread([&] {
    thread::set_name("vesk-sync-engine");  // 16 bytes
    system = thread::system_name();
    whole = thread::name();
    VESK_LOG(Info, "vesk_sync_core::test", "hello");
  }).join();
  // The sink refers to the local string logged, so it has to be unset before the test returns.
  vesk::log::set_sink(nullptr);
  vesk::log::set_filter(nullptr);
  EXPECT_EQ(system, "vesk-sync-engin");
  EXPECT_EQ(whole, "vesk-sync-engine");
  EXPECT_EQ(logged, "vesk-sync-engine");

  // Twelve letters plus two 2-byte characters make 16 bytes. A cut at 15 would split the second
  // "é", so the result stops at 14.
  EXPECT_EQ(thread::cut_utf8("vesk-sync-tt\xC3\xA9\xC3\xA9", 15), "vesk-sync-tt\xC3\xA9");
  // The 3-byte euro sign covers bytes 15 to 17 and is dropped whole, leaving 14 bytes.
  EXPECT_EQ(thread::cut_utf8("abcdefghijklmn\xE2\x82\xAC", 15), "abcdefghijklmn");
  EXPECT_EQ(thread::cut_utf8("short", 15), "short");
  std::string cut_system;
  std::thread([&] {
    thread::set_name("abcdefghijklmn\xE2\x82\xAC");
    cut_system = thread::system_name();
  }).join();
  EXPECT_EQ(cut_system, "abcdefghijklmn");
}

}  // namespace
}  // namespace vesk
