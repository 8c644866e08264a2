// The server's live event stream: an incremental reader of event-stream text, and the task that
// keeps the stream open and hands its events to the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "util/bounded_queue.hpp"
#include "util/error.hpp"

namespace vesk {

struct SseEvent {
  std::string name;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// Reads event-stream bytes as they arrive. Text is decoded from whole lines, so a character split
// between two reads survives, and the same bytes give the same events however they were split.
class SseParser {
 public:
  static constexpr std::size_t kDefaultMaxPending = 1 << 20;

  explicit SseParser(std::size_t max_pending = kDefaultMaxPending) : max_pending_(max_pending) {}

  // The events completed by this chunk, in stream order. Fails when the unfinished event grows
  // beyond the cap; the stream should then be dropped.
  Result<std::vector<SseEvent>> push(std::string_view chunk);

 private:
  std::size_t max_pending_;
  std::string buffer_;  // bytes of the unfinished event, "\r\n" already turned into "\n"
};

// What the live-event task hands to the engine.
struct ServerEvent {
  struct Hello {
    bool operator==(const Hello&) const = default;
  };
  struct Changes {
    bool operator==(const Changes&) const = default;
  };
  struct Conflict {
    ConflictEvent event;
    bool operator==(const Conflict&) const = default;
  };
  // The stream couldn't be opened (other than with 401), broke, or ended.
  struct Lost {
    std::string reason;
    bool operator==(const Lost&) const = default;
  };
  // Opening the stream was refused with 401.
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };

  std::variant<Hello, Changes, Conflict, Lost, SignedOut> value;
  bool operator==(const ServerEvent&) const = default;
};

// The engine's event queue holds this many events; the task waits while it is full.
inline constexpr std::size_t kServerEventQueueCapacity = 64;

namespace events {

// The reconnection delays; tests shrink them, or watch them through `sleep`.
struct Timings {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds signed_out_delay{60'000};
  // Waits out a delay; false when stopped first. Empty: a real wait.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// Keeps the stream open and sends its events into `queue` until the receiver is gone or `stop`
// is requested; reconnects after a delay that doubles up to the maximum and resets on "hello".
void run(Client client, BoundedQueue<ServerEvent>& queue, std::stop_token stop, Timings timings = {});

}  // namespace events
}  // namespace vesk
