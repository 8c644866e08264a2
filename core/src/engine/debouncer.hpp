// The watcher's debouncer: holds file-system events back until their path has been quiet for a
// while, merging what arrives for one path meanwhile, and collects the watcher's errors.
//
// Merging, per path (an event's first path): a subtree kind wins over a single-item kind, the later
// of two subtree kinds wins, every path seen is kept (so a rename keeps both), and a rescan flag
// once set stays. Ripe events leave in the order their paths were first seen.
//
// Events come in bursts: a burst lasts while no gap between two events reaches the timeout, and
// it leaves whole once it is quiet, so one user action (an rm of many files) reaches the engine
// as one batch. A burst that never ends leaves bit by bit once its oldest event has waited the
// cap: then every event whose own path was quiet for the timeout goes.
//
// One thread at a time: the watcher thread owns it. The clock is injectable, so tests move time by
// hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/watcher.hpp"
#include "util/error.hpp"

namespace vesk {

class Debouncer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  // An empty clock reads the steady clock.
  explicit Debouncer(std::chrono::milliseconds timeout, Clock clock = {},
                     std::chrono::milliseconds cap = std::chrono::milliseconds(2000));

  Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  // Takes an event without paths as nothing. Its time is set to now when it has none.
  void add(WatchEvent event);
  void add_error(Error error);

  // The waiting events once their burst is over (or has lasted the cap: those whose path has had
  // no news for the whole timeout), oldest path first.
  std::vector<WatchEvent> take_ripe();
  std::vector<Error> take_errors();

  // Drops every waiting event: a rescan of everything is on its way.
  void clear_events();
  std::size_t waiting() const { return order_.size(); }
  bool has_errors() const { return !errors_.empty(); }

 private:
  struct Waiting {
    WatchEvent event;
    Instant first;
    Instant last;
  };

  std::chrono::milliseconds timeout_;
  Clock clock_;
  std::chrono::milliseconds cap_;
  Instant last_any_{};  // the newest event of the burst
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, Waiting> order_;          // by first arrival
  std::unordered_map<std::string, std::uint64_t> by_path_;
  std::vector<Error> errors_;
};

}  // namespace vesk
