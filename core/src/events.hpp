// The server's live event stream: an incremental reader of event-stream text, and the task that
// keeps the stream open and hands its events to the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vesk
