/*
 * Builds the heartbeat body from a Status and sends it, either once from the engine or repeatedly
 * from a thread of its own. The repeating loop sleeps until a tick is due, the status cell changes
 * or a stop comes. A tick sends whatever the status is, while a change sends only if its heartbeat
 * text differs from the one last sent, and then not before the spacing has passed.
 */
#include "engine/heartbeat.hpp"

#include <optional>
#include <random>

#include "engine/engine.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_name.hpp"

namespace vesk {

namespace {

constexpr std::string_view kHeartbeatLogTarget = "vesk_sync_core::engine::heartbeat";

struct LastSend {
  std::string status;
  Clock::Instant at;
};

}  // namespace

// A 401 sets signed_out, which makes later calls return at once; other failures leave both flags
// as they were.
void Engine::send_heartbeat(const api::StopCheck& stop) {
  if (signed_out) return;
  const auto body = engine::heartbeat_payload(status(), config.device_name, options.app_version);
  auto sent = api.heartbeat(config.device_id, body, stop);
  if (sent) {
    online = true;
  } else if (sent.error().http_status() == std::optional<std::uint16_t>(401)) {
    signed_out = true;
  }
}

// The captures are made on the calling thread, so the reader is subscribed before the new thread
// starts. The loop takes timings by reference, which refers to the lambda's own copy and so lasts
// as long as the thread. Both catches are needed because an exception leaving a thread's function
// ends the process.
std::jthread Engine::start_heartbeat() const {
  return std::jthread([client = api, id = config.device_id, name = config.device_name, version = options.app_version,
                       reader = status_tx.subscribe(), period = options.heartbeat_period,
                       timings = timings](std::stop_token stop) mutable {
    thread::set_name("vesk-sync-heartbeat");
    try {
      engine::heartbeat_loop(std::move(client), std::move(id), std::move(name), std::move(version), std::move(reader),
                             period, timings, stop);
    } catch (const std::exception& e) {
      VESK_LOG(Error, kHeartbeatLogTarget, "the heartbeat task ended: {}", e.what());
    } catch (...) {
      VESK_LOG(Error, kHeartbeatLogTarget, "the heartbeat task ended");
    }
  });
}

namespace engine {

std::string_view heartbeat_status(StatusState state) {
  switch (state) {
    case StatusState::Starting:
    case StatusState::Idle: return "idle";
    case StatusState::Syncing: return "syncing";
    case StatusState::Paused: return "paused";
    case StatusState::Attention: return "attention";
    case StatusState::Offline:
    case StatusState::Error: return "error";
  }
  return "idle";
}

std::string_view heartbeat_pair_status(const PairStatus& row) {
  switch (row.state) {
    case PairState::Waiting:
    case PairState::Syncing: return "syncing";
    // An idle pair with 0 conflicts and 1 problem reports "attention".
    case PairState::Idle: return row.conflicts > 0 || row.problems > 0 ? "attention" : "idle";
    case PairState::Paused: return "paused";
    case PairState::Attention: return "attention";
    case PairState::Offline: return "error";
  }
  return "idle";
}

std::vector<HeartbeatPair> heartbeat_pairs(const std::vector<PairStatus>& rows) {
  std::vector<HeartbeatPair> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // A local path may hold bytes that aren't UTF-8, so it is converted lossily for the body.
    out.push_back({text::lossy_utf8(r.local_path.native()), r.remote_path, std::string(to_text(r.mode)),
                   std::string(heartbeat_pair_status(r))});
  }
  return out;
}

Heartbeat heartbeat_payload(const Status& status, std::string_view device_name, std::string_view app_version) {
  return Heartbeat{std::string(device_name),   std::string(kHeartbeatOs),      std::string(app_version),
                   std::string(heartbeat_status(status.state)), heartbeat_pairs(status.pairs), status.last_sync};
}

void heartbeat_loop(Client client, std::string device_id, std::string device_name, std::string app_version,
                    WatchReader<Status> status, std::chrono::milliseconds period, const Timings& timings,
                    std::stop_token stop) {
  const Clock& clock = timings.clk();
  // A period of nothing would send without pause.
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::seconds(60);
  std::minstd_rand coin(std::random_device{}());
  std::optional<LastSend> last;
  auto next_tick = clock.now() + period;

  // Sends the status now in the cell, without marking it seen. False when stopped.
  auto send = [&]() -> bool {
    const Status current = status.get();
    if (current.signed_out) return true;
    const auto body = heartbeat_payload(current, device_name, app_version);
    // Whatever the answer, the next tick or change sends again; only the one-shot heartbeat
    // records what the server said.
    (void)client.heartbeat(device_id, body, [&stop] { return stop.stop_requested(); });
    if (stop.stop_requested()) return false;
    // Recorded even when the request failed, and timed after it returned, so the spacing counts
    // from the end of a slow request.
    last = LastSend{body.status, clock.now()};
    return true;
  };

  while (!stop.stop_requested()) {
    const WatchWait woke = status.wait_until(next_tick, stop, clock);
    if (woke == WatchWait::Stopped) return;
    // Judged by the clock and not by the wake reason, as a change can wake the loop when a tick is
    // due too.
    const bool tick = clock.now() >= next_tick;
    const bool change = woke == WatchWait::Changed || woke == WatchWait::Closed;
    // With both due, a coin toss picks one. If the tick wins, its send leaves the change unseen,
    // and the change branch then skips it if the text is the one just sent.
    const bool take_tick = tick && (!change || (coin() & 1) != 0);

    if (take_tick) {
      // Ticks missed while busy merge into this one.
      next_tick = clock.now() + period;
      if (!send()) return;
      continue;
    }

    if (status.closed()) return;
    const std::string now_status(heartbeat_status(status.take().state));
    // With nothing sent yet, the first change goes out even if its text is the same as at the
    // start.
    if (last) {
      if (now_status == last->status) continue;
      if (!clock.sleep_until(last->at + timings.heartbeat_spacing, stop)) return;
      // Looked at again after the wait: idle to syncing and back to idle within the spacing sends
      // nothing.
      if (heartbeat_status(status.take().state) == last->status) continue;
    }
    if (!send()) return;
  }
}

}  // namespace engine
}  // namespace vesk
