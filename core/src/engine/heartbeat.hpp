// The device heartbeat: what this computer syncs and how it is doing, sent to the server's list of
// computers. The heartbeat task runs on a thread of its own beside the run loop and shares only
// the status cell with it, which it reads; it sends on a fixed period, on the first status change
// after it starts, and when the heartbeat status changes, never two sends for changes within the
// spacing of Timings, never while signed out. The one-shot Engine::send_heartbeat runs on the loop.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "../engine.hpp"
#include "api/bodies.hpp"
#include "api/client.hpp"
#include "engine/timings.hpp"
#include "util/watch_cell.hpp"

namespace vesk::engine {

// The operating system the server shows for this computer.
inline constexpr std::string_view kHeartbeatOs = "Linux";

std::string_view heartbeat_status(StatusState state);
std::string_view heartbeat_pair_status(const PairStatus& row);
std::vector<HeartbeatPair> heartbeat_pairs(const std::vector<PairStatus>& rows);
Heartbeat heartbeat_payload(const Status& status, std::string_view device_name, std::string_view app_version);

// The task body. `status` is a reader for which the value in the cell at the start counts as
// seen. Runs until `stop` or the cell's writer goes; never fails. A tick missed while the task was
// busy (a slow request, the spacing wait) is sent once, and the period counts on from it.
void heartbeat_loop(Client client, std::string device_id, std::string device_name, std::string app_version,
                    WatchReader<Status> status, std::chrono::milliseconds period, const Timings& timings,
                    std::stop_token stop);

}  // namespace vesk::engine
