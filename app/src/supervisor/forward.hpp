// Status forwarding: the engine's three cells carried to the window ("progress", "transfer"
// events), to the tray and to the status handling that announces and publishes.
//
// One Forwarder per engine start, made by run_engine and ended when the run loop returns (or
// when the engine's cells close). It follows each cell on a thread of its own, so none of the
// three can keep the others waiting; the throttles' instants belong to one thread each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine.hpp"
#include "supervisor.hpp"

namespace vesk::supervisor {

// The throttles of the transfer and progress cells: what to do with one change, given now.
class Throttle {
 public:
  Throttle(const SupervisorTimings& timings, Clock::Instant now);

  // True when this transfer goes to the window.
  bool transfer(const std::optional<Transfer>& t, Clock::Instant now);
  struct ProgressStep {
    bool emit = false;
    bool refresh_tray = false;
    bool operator==(const ProgressStep&) const = default;
  };
  // For a progress the supervisor accepted.
  ProgressStep progress(const std::optional<Progress>& p, Clock::Instant now);

 private:
  SupervisorTimings timings_;
  Clock::Instant last_transfer_at_;
  Clock::Instant last_progress_at_;
  Clock::Instant last_tray_at_;
  std::optional<std::pair<std::string, ProgressPhase>> last_progress_key_;
};

class Forwarder {
 public:
  Forwarder(AppHandle& app, Supervisor& sup, std::uint64_t generation, EngineHandle handle);
  // Stops and joins the three threads.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

 private:
  AppHandle& app_;
  Supervisor& sup_;
  std::uint64_t generation_;
  EngineHandle handle_;  // keeps a command sender: the queue can't close while the engine runs
  Throttle throttle_;
  std::jthread status_, transfer_, progress_;
};

// The status task: hands the generation's seq-th status to the supervisor.
void status_task(AppHandle& app, Supervisor& sup, std::uint64_t generation, std::uint64_t seq, Status status);

}  // namespace vesk::supervisor
