// What the engine does with what the server pushes: the live events, the draining of both event
// queues between cycles and inside long passes, and the catch-up of conflicts resolved while we
// weren't listening.
#include <algorithm>
#include <utility>
#include <variant>

#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "engine/watcher.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void Engine::on_server_event(ServerEvent event) {
  probe->server_events.fetch_add(1);
  std::visit(Overloaded{
                 [this](ServerEvent::Hello) {
                   // A stream opened again after a loss may have missed conflict resolutions.
                   if (stream_down) catch_up_due = true;
                   stream_down = false;
                   wake = true;
                   online = true;
                 },
                 [this](ServerEvent::Changes) {
                   wake = true;
                   online = true;
                 },
                 [this](ServerEvent::Conflict& c) {
                   if (c.event.resolution) apply_resolution(c.event.id, *c.event.resolution);
                 },
                 [this](ServerEvent::Lost& l) {
                   if (online) log("", "", engine::kInfo, "Lost the live connection: " + l.reason);
                   // Without the stream nothing tells us of server changes: read the feed each cycle.
                   stream_down = true;
                   wake = true;
                 },
                 [this](ServerEvent::SignedOut) { signed_out = true; },
             },
             event.value);
}

void Engine::drain_events() {
  if (!event_queues) return;
  EventQueues queues = std::move(*event_queues);
  event_queues.reset();
  while (auto batch = queues.batches.try_recv()) take_batch(std::move(*batch));
  while (auto event = queues.server_events.try_recv()) on_server_event(std::move(*event));
  event_queues = std::move(queues);
}

void Engine::take_batch(WatchBatch batch) {
  // Only the fence's own event tells that everything written before it has come through: an
  // earlier change may be first seen later, and hand over before the rest of its read.
  if (!probe->fence_name.empty())
    for (const auto& event : batch.events)
      for (const auto& path : event.paths)
        if (path.filename() == probe->fence_name) fence_event = std::max(fence_event, event.time);
  fs_event(std::move(batch));
}

void Engine::catch_up_conflicts() {
  // A failed read leaves the catch-up due for the next cycle: no event brings these again.
  auto rows = state.conflicts();
  if (!rows) return;
  if (rows->empty()) {
    catch_up_due = false;
    return;
  }
  auto list = api.conflicts();
  if (!list) return;
  catch_up_due = false;
  for (const auto& row : *rows) {
    const SyncConflict* found = nullptr;
    for (const auto& c : *list) {
      if (c.id == row.conflict_id) {
        found = &c;
        break;
      }
    }
    if (!found) {
      // The server no longer knows it: this computer's version stands.
      apply_resolution(row.conflict_id, "computer");
    } else if (found->resolution) {
      apply_resolution(row.conflict_id, *found->resolution);
    }
  }
}

}  // namespace vesk
