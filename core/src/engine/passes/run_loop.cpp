// The run loop: the engine thread's one long task. It owns the Engine; everything that changes
// engine state (commands, watcher batches, live server events, timers, passes) happens here, one
// thing at a time. One Waker is shared by the three queues it listens to, so the wait sleeps on a
// single condition and a deadline of the injected clock.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <variant>

#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "engine/pair_runtime.hpp"
#include "engine/watcher.hpp"
#include "events.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk {

namespace {

constexpr std::string_view kRunLoopLogTarget = "vesk_sync_core::engine::run_loop";

// What ended a wait.
struct Fired {
  enum class Kind { Command, CommandsClosed, ServerEvent, Batch, Deadline };
  Kind kind = Kind::Deadline;
  std::optional<Command> command;
  std::optional<ServerEvent> event;
  std::optional<WatchBatch> batch;
};

// Polls the four branches from a random first one, in cyclic order; sleeps on the waker until one
// is ready. A closed event queue switches its branch off for this wait only.
Fired wait_for_work(QueueReceiver<Command>& commands, EventQueues& queues, Waker& waker, const Timings& timings,
                    Clock::Instant deadline, std::minstd_rand& random, Engine::LoopProbe& probe) {
  bool events_open = true;
  bool batches_open = true;
  for (;;) {
    const auto seen = waker.generation();
    const auto first = std::uniform_int_distribution<int>(0, 3)(random);
    for (int i = 0; i < 4; ++i) {
      switch ((first + i) % 4) {
        case 0:
          if (auto c = commands.try_recv()) return {Fired::Kind::Command, std::move(c), {}, {}};
          if (commands.finished()) return {Fired::Kind::CommandsClosed, {}, {}, {}};
          break;
        case 1:
          if (!events_open) break;
          if (auto e = queues.server_events.try_recv()) return {Fired::Kind::ServerEvent, {}, std::move(e), {}};
          events_open = !queues.server_events.finished();
          break;
        case 2:
          if (!batches_open) break;
          if (auto b = queues.batches.try_recv()) return {Fired::Kind::Batch, {}, {}, std::move(b)};
          batches_open = !queues.batches.finished();
          break;
        default:
          if (timings.now() >= deadline) return {};
          break;
      }
    }
    probe.idle_waits.fetch_add(1);
    probe.waiting.store(true);
    waker.wait_until(seen, timings.clk(), deadline);
    probe.waiting.store(false);
  }
}

// A pass over a large pair frees most of what it built, but the allocator keeps the freed heap.
// When the free heap grew by more than this since it was last handed back, the engine hands it
// back before it waits; it looks at most every few seconds, as both the look and the trim walk
// the whole heap.
constexpr std::size_t kKeptFreeHeap = std::size_t{16} << 20;
constexpr auto kHeapLookEvery = std::chrono::seconds(5);

class HeapKeeper {
 public:
  void after_cycle() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return;
    next_look_ = now + kHeapLookEvery;
    // Trimmed chunks still count as free: the mark is where the last trim left the count.
    const std::size_t free_now = ::mallinfo2().fordblks;
    if (free_now > mark_ + kKeptFreeHeap) {
      ::malloc_trim(0);
      mark_ = free_now;
    } else {
      mark_ = std::min(mark_, free_now);
    }
  }

 private:
  std::chrono::steady_clock::time_point next_look_{};
  std::size_t mark_ = 0;
};

}  // namespace

Result<void> Engine::run(Engine engine, QueueReceiver<Command> commands) {
  thread::set_name("vesk-sync-engine");
  // Declared in this order so that the command queue goes before the engine.
  Engine self = std::move(engine);
  QueueReceiver<Command> rx = std::move(commands);
  try {
    auto waker = std::make_shared<Waker>();
    rx.set_waker(waker);

    // Start 1: the live-event task, pushing into a queue of 64.
    auto [events_tx, events_rx] = make_channel<ServerEvent>(kServerEventQueueCapacity);
    events_rx.set_waker(waker);
    std::jthread live([client = self.api, tx = std::move(events_tx)](std::stop_token stop) {
      thread::set_name("vesk-sync-events");
      try {
        events::run(client, *tx.queue(), stop);
      } catch (const std::exception& e) {
        VESK_LOG(Error, kRunLoopLogTarget, "the live-event task ended: {}", e.what());
      } catch (...) {
        VESK_LOG(Error, kRunLoopLogTarget, "the live-event task ended");
      }
    });

    // Start 2: the watcher's queue of 1024; the loop keeps one sender for its whole life.
    auto [watch_tx, watch_rx] = make_channel<WatchBatch>(kWatchQueueCapacity);
    watch_rx.set_waker(waker);
    self.event_queues = EventQueues{std::move(watch_rx), std::move(events_rx)};
    self.start_watcher(watch_tx);

    // Start 3 and 4.
    std::jthread heartbeat = self.start_heartbeat();
    if (auto checked = self.check_account(); !checked && !engine::is_interrupted(checked.error()))
      self.log("", "", engine::kError, checked.error().display());

    std::minstd_rand random(std::random_device{}());
    std::optional<EventQueues> held;  // the receivers while a wait holds them
    HeapKeeper heap;
    for (bool leaving = false; !leaving;) {
      self.run_passes();
      heap.after_cycle();

      const auto deadline = self.wait_deadline();

      if (!self.event_queues) {
        VESK_LOG(Error, kRunLoopLogTarget, "the engine's event queues are gone");
        break;
      }
      held = std::move(self.event_queues);
      self.event_queues.reset();
      // Signed out or offline, no pass runs whatever the pairs hold.
      self.probe->runnable.store(self.online && !self.signed_out && std::any_of(self.pairs.begin(), self.pairs.end(), [&](const PairRt& p) {
        return !p.scopes.empty() && !self.config.paused && !p.config.paused &&
               (!p.hold || p.hold->kind == Hold::Kind::LocalMissing);
      }));
      self.probe->next_due_ms.store(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - self.timings.now()).count());
      self.probe->fence_event_ns.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(self.fence_event.time_since_epoch()).count());
      self.probe->online.store(self.online);
      self.probe->set_cursor(self.state.meta("cursor").value_or(""));
      Fired fired = wait_for_work(rx, *held, *waker, self.timings, deadline, random, *self.probe);
      switch (fired.kind) {
        case Fired::Kind::CommandsClosed: leaving = true; break;
        case Fired::Kind::Command:
          if (std::holds_alternative<Command::Stop>(fired.command->value)) {
            leaving = true;
          } else {
            self.command(std::move(*fired.command), watch_tx);
          }
          break;
        case Fired::Kind::ServerEvent: self.on_server_event(std::move(*fired.event)); break;
        case Fired::Kind::Batch: self.take_batch(std::move(*fired.batch)); break;
        case Fired::Kind::Deadline: self.fire_retries(); break;
      }
      if (leaving) break;

      // Settle, then take in what arrived meanwhile: events before commands.
      self.timings.clk().sleep_until(self.timings.now() + self.timings.settle, {});
      self.event_queues = std::move(held);
      held.reset();
      self.drain_events();

      // The interrupt is cleared before the waiting commands are applied; a command that slips in
      // between would leave it raised and cut the next pass short, so drain until one finds none.
      for (bool applied = true; applied;) {
        self.interrupt->store(false);
        applied = false;
        while (auto c = rx.try_recv()) {
          applied = true;
          if (std::holds_alternative<Command::Stop>(c->value)) {
            leaving = true;
          } else {
            self.command(std::move(*c), watch_tx);
          }
        }
      }
    }

    // Leave: the receivers a wait held close their queues for the senders; then the tasks are
    // told to stop and the last heartbeat is sent, bounded so a silent server can't hold Stop.
    held.reset();
    live.request_stop();
    heartbeat.request_stop();
    const auto give_up = self.timings.now() + self.timings.last_heartbeat;
    const auto clock = self.timings.clock;
    self.send_heartbeat([clock, give_up] { return clock->now() >= give_up; });
    heartbeat = {};
    watch_tx = {};
    live = {};
    rx.set_waker(nullptr);
  } catch (const std::exception& e) {
    VESK_LOG(Error, kRunLoopLogTarget, "the run loop ended: {}", e.what());
    return fail(Error::other(fmt::format("the sync engine stopped: {}", e.what())));
  } catch (...) {
    VESK_LOG(Error, kRunLoopLogTarget, "the run loop ended");
    return fail(Error::other("the sync engine stopped: an internal error"));
  }
  return {};
}

Result<void> Engine::check_account() {
  // Resolutions made while no engine listened: a start cut short before its catch-up (a waiting
  // command, a failed listing, a failed read of the list) leaves it to the next cycle, as no
  // event will bring them.
  catch_up_due = true;
  if (auto me = api.me(); me) {
    online = true;
    signed_out = false;
  } else if (me.error().http_status() == std::optional<std::uint16_t>(401)) {
    signed_out = true;
    publish();
    return fail(Error::other("signed out: sign in again"));
  } else {
    online = false;
    publish();
    return fail(std::move(me.error()));
  }
  const std::size_t n = pairs.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Stop gives way between listings.
    if (interrupt->load()) return fail(Error::interrupted());
    VESK_TRY(enumerate(i));
  }
  VESK_TRY(read_changes());
  catch_up_conflicts();
  send_heartbeat([this] { return interrupt->load(); });
  return {};
}

Clock::Instant Engine::wait_deadline() const {
  const auto now = timings.now();
  if (work_left) return now;
  auto deadline = now + options.cycle_timer;
  for (const auto& [key, retry] : retries) deadline = std::min(deadline, retry.at);
  return deadline;
}

void Engine::fire_retries() {
  const auto now = timings.now();
  for (const auto& key : engine::due_retries(retries, now)) {
    retries[key].at = now + timings.retry_relook;
    mark_pair(key.pair, Scope::tree(key.rel));
  }
  if (!online) wake = true;
  watch_unwatched();
  for (auto& pair : pairs) {
    if (!pair.hold || pair.hold->kind != Hold::Kind::LocalMissing) continue;
    // Followed: a link to a folder that is back counts as the folder.
    if (engine::folder_present(state, pair.config)) pair.mark(Scope::whole());
  }
}

}  // namespace vesk
