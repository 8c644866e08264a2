// The watcher of the pairs' local folders, on inotify, and the records it hands to the run loop.
//
// It keeps one watch per folder of every watched root (new folders are watched as they appear),
// pairs the two halves of a rename by cookie, answers a lost kernel queue with a rescan of every
// root, reports a root that goes away as removed and watches it again once it is a folder again.
// Events reach its handler in batches, a burst of them whole once it has been quiet for the
// debounce time; errors come as batches of their own.
//
// Thread rule: the watcher works on a thread of its own and never touches the engine; it only calls
// its handler. `watch` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "util/error.hpp"

namespace vesk {

enum class WatchKind { Any, Access, Create, Modify, Remove, Other };
// What a Modify event changed; Name is a rename.
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct WatchEvent {
  WatchKind kind = WatchKind::Any;
  ModifyKind modify = ModifyKind::Any;  // read only when kind is Modify
  // Absolute paths; a rename names the old path, then the new one.
  std::vector<std::filesystem::path> paths;
  // The watcher lost track of what happened under the path: compare all of it.
  bool rescan = false;
  std::chrono::steady_clock::time_point time;  // when it was first seen

  // True when the change may reach below the path: any, create, remove, other, and a rename.
  bool subtree() const;
  bool operator==(const WatchEvent&) const = default;
};

// One item of the run loop's batch queue: a list of events or a list of watcher errors.
struct WatchBatch {
  std::vector<WatchEvent> events;
  std::vector<Error> errors;

  static WatchBatch of_events(std::vector<WatchEvent> events) { return {std::move(events), {}}; }
  static WatchBatch of_errors(std::vector<Error> errors) { return {{}, std::move(errors)}; }
  bool is_errors() const { return !errors.empty(); }
};

inline constexpr std::size_t kWatchQueueCapacity = 1024;

struct WatcherTimings {
  // An event is handed over once its path has been quiet this long.
  std::chrono::milliseconds debounce{400};
  // A burst of events that never falls quiet is handed over bit by bit once it is this old.
  std::chrono::milliseconds burst_cap{2000};
  // How often ripe events are handed over and missing roots are looked for.
  std::chrono::milliseconds tick{100};
  // How often the roots are looked at while nothing waits (a root whose folder was replaced or
  // whose parent was renamed gives no event of its own).
  std::chrono::milliseconds idle_tick{1000};
  // How long the first half of a rename waits for its second half.
  std::chrono::milliseconds rename_wait{20};
  // The debouncer's clock; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Test hook: runs on the watcher thread before each read of the kernel's queue.
  std::function<void(std::stop_token)> before_read;
  // Test hook: adds a watch in place of inotify_add_watch (to refuse some as the system would).
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};

// A folder that appeared while the watcher ran and could not be watched, with why.
struct Unwatched {
  std::filesystem::path folder;
  Error error;
};

class Watcher {
 public:
  // Gets each batch; waits while the receiver is full. False when the batch could not be handed
  // over (the receiver is gone, or the stop token fired): the watcher then ends.
  using Handler = std::function<bool(WatchBatch, std::stop_token)>;

  // Starts a watcher that watches nothing yet. Fails when the system gives no inotify instance.
  static Result<std::unique_ptr<Watcher>> create(Handler handler, WatcherTimings timings = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder at `root` (a symbolic link on the way or at its end is followed) and every
  // folder below it (none followed there). A root that is missing or no folder is an error, and it
  // is watched all the same as soon as it is a folder: the watcher then reports a rescan of it.
  Result<void> watch(const std::filesystem::path& root);

  // How many folders are watched now (for tests and benchmarks).
  std::size_t watched_folders() const;

  // The folders found while running whose watch was refused (the limit of watches reached), in
  // path order: what happens in them goes unseen until watch_unwatched succeeds.
  std::vector<Unwatched> unwatched() const;
  // Tries to watch those folders again; gives every folder tried (whatever happened in it
  // meanwhile went unseen). Those still refused stay; those gone are dropped.
  std::vector<std::filesystem::path> watch_unwatched();

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
