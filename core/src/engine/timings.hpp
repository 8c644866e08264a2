// Every wait, period and deadline of the engine in one place, with the product's values, and the
// clocks the engine reads. Tests shrink the values or hand in a ManualClock; nothing in the engine
// reads std::chrono clocks directly. The heartbeat period and the cycle timer come from
// EngineOptions, which the application sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/clock.hpp"

namespace vesk {

struct Timings {
  using ms = std::chrono::milliseconds;

  // Monotonic and wall clocks.
  std::shared_ptr<const Clock> clock = Clock::system();

  // Run loop: the pause after a wake-up, so that bursts of events are handled together.
  ms settle{50};
  // A due retry's next look when no pass settles it.
  ms retry_relook{3'600'000};
  // The last heartbeat at shutdown gives up after this, so Stop never waits out a silent server.
  ms last_heartbeat{3'000};

  // Retries: the first wait, doubled per attempt up to 2^7 times, never more than the cap.
  ms retry_base{5'000};
  unsigned retry_max_doublings = 7;
  ms retry_cap{600'000};
  // A file still being written is looked at again after this, every time, without back-off.
  ms busy_retry{1'150};
  // A pass stopped by a failed move looks at its scopes again after this.
  ms move_retry{5'000};

  // Heartbeat: two sends for status changes never come closer than this.
  ms heartbeat_spacing{5'000};

  // Side passes run once a main pass waiting for its transfers is this old.
  ms side_pass_after{2'000};

  // Watcher: events wait this long for quiet, and ripe events are looked for this often; a burst
  // that never falls quiet is handed over bit by bit once it is this old.
  ms debounce{400};
  ms debounce_tick{100};
  ms debounce_cap{2'000};

  // Deletion hold: files a pair deleted on the server this recently count against its next limit.
  ms deletes_remembered{60'000};

  // Hashing: files changed this recently are put off; a file that keeps changing is hashed
  // anyway once this long has passed since its first wait.
  ms recent_change{1'000};
  ms hash_anyway_after{60'000};
  // Uploads: a file changed this recently is still being written and is sent later.
  ms upload_quiet{1'500};

  // Tests: adds the watcher's inotify watches in place of the system call.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;

  const Clock& clk() const { return *clock; }
  Clock::Instant now() const { return clock->now(); }
  std::int64_t wall_ms() const { return clock->wall_ms(); }
};

}  // namespace vesk
