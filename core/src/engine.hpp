// The engine's small public face for the application: the options it starts with, the commands it
// takes, the handle the application keeps, and the records it publishes (status, pass progress,
// the file moving now). Nothing of passes or pools lives here.
//
// Every record has one JSON writer (`write`), its keys in the order the settings window and
// "status.json" expect; the window takes the compact text, the status file the indented one, and
// `to_json` gives the same as a value to embed in other JSON. A local path that
// isn't UTF-8 fails the serialisation with "path contains invalid UTF-8 characters"; other texts
// can't fail it (invalid bytes become U+FFFD).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "util/bounded_queue.hpp"
#include "util/error.hpp"
#include "util/watch_cell.hpp"
#include "version.hpp"

namespace vesk {

namespace json {
class Out;
}  // namespace json

// What the application passes to the engine at start; never changed.
struct EngineOptions {
  std::filesystem::path data_dir;                   // holds "state.db" and "status.json"
  std::string app_version{vesk::app_version()};    // sent with the device heartbeat
  std::optional<std::filesystem::path> trash_dir;   // none: the system Trash
  std::chrono::milliseconds heartbeat_period{60'000};
  std::chrono::milliseconds cycle_timer{15'000};    // longest wait of the run loop between cycles
  std::uint64_t delete_floor = 20;                  // floor of the deletion hold
};

// One request of the application to the engine.
struct Command {
  struct SyncNow {
    bool operator==(const SyncNow&) const = default;
  };
  struct SetPaused {
    bool paused = false;
    bool operator==(const SetPaused&) const = default;
  };
  struct ApplyDeletes {
    std::string pair;
    bool operator==(const ApplyDeletes&) const = default;
  };
  struct RestoreDeletes {
    std::string pair;
    bool operator==(const RestoreDeletes&) const = default;
  };
  struct Reconfigure {
    AgentConfig config;
    bool operator==(const Reconfigure&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };

  std::variant<SyncNow, SetPaused, ApplyDeletes, RestoreDeletes, Reconfigure, Stop> value;

  // True for the commands that must stop a running pass: Reconfigure, Stop, SetPaused(true).
  bool interrupts() const;
  // "SyncNow", "SetPaused", ... for logs.
  std::string_view name() const;
  bool operator==(const Command&) const = default;
};

inline constexpr std::size_t kCommandQueueCapacity = 32;

// ---- Published records ------------------------------------------------------------------------

enum class StatusState { Starting, Idle, Syncing, Paused, Attention, Offline, Error };
enum class PairState { Waiting, Syncing, Idle, Paused, Attention, Offline };
enum class ProgressPhase { Checking, Folders, Syncing };

std::string_view to_text(StatusState v);
std::string_view to_text(PairState v);
std::string_view to_text(ProgressPhase v);

// Why a pair waits for the user.
struct Hold {
  enum class Kind { LocalMissing, RemoteMissing, Deletes };
  Kind kind = Kind::LocalMissing;
  std::uint64_t count = 0;  // Deletes only: the server deletions held

  static Hold local_missing() { return {Kind::LocalMissing, 0}; }
  static Hold remote_missing() { return {Kind::RemoteMissing, 0}; }
  static Hold deletes(std::uint64_t count) { return {Kind::Deletes, count}; }

  void write(json::Out& out) const;
  nlohmann::ordered_json to_json() const;
  // "LocalMissing", "RemoteMissing", "Deletes { count: N }"
  std::string debug_text() const;
  bool operator==(const Hold&) const = default;
};

// One entry of the activity log.
struct Activity {
  std::int64_t at = 0;  // ms since the Unix epoch
  std::string pair;     // empty for the engine as a whole
  std::string rel;      // empty for a pair or the engine
  std::string kind;     // "info", "error", "up", "down", "move", "delete", "trash", "conflict"
  std::string text;

  void write(json::Out& out) const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const Activity&) const = default;
};

struct PairStatus {
  std::string id;
  std::filesystem::path local_path;
  std::string remote_path;
  Mode mode = Mode::TwoWay;
  bool paused = false;  // the pair's own pause
  std::optional<Hold> hold;
  PairState state = PairState::Idle;
  std::optional<std::int64_t> last_sync;
  std::uint64_t conflicts = 0;
  std::uint64_t problems = 0;

  Result<void> write(json::Out& out) const;
  Result<nlohmann::ordered_json> to_json() const;
  bool operator==(const PairStatus&) const = default;
};

struct StatusConflict {
  std::string pair;
  std::string rel;
  std::string conflict_id;

  void write(json::Out& out) const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const StatusConflict&) const = default;
};

struct StatusProblem {
  std::string pair;
  std::string rel;
  std::string reason;

  void write(json::Out& out) const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const StatusProblem&) const = default;
};

// The engine's published status; every publication replaces it whole.
struct Status {
  StatusState state = StatusState::Starting;
  std::string detail;
  bool online = false;
  bool signed_out = false;
  bool paused = false;
  std::vector<PairStatus> pairs;
  std::vector<StatusConflict> conflicts;
  std::vector<StatusProblem> problems;
  std::optional<std::int64_t> last_sync;
  std::vector<Activity> activity;  // newest first, at most 50
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::uint64_t copies = 0;
  bool busy = false;

  Result<void> write(json::Out& out) const;
  Result<nlohmann::ordered_json> to_json() const;
  // Two spaces per level, no newline at the end: the layout of "status.json".
  Result<std::string> to_pretty_text() const;
  // The settings window's form.
  Result<std::string> to_compact_text() const;
  bool operator==(const Status&) const = default;
};

// The running pass of one pair.
struct Progress {
  std::string pair;
  ProgressPhase phase = ProgressPhase::Checking;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_moving = 0;
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::int64_t started_at = 0;  // ms since the Unix epoch

  void write(json::Out& out) const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const Progress&) const = default;
};

// The file moving now.
struct Transfer {
  std::string pair;
  std::string rel;
  bool upload = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  void write(json::Out& out) const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const Transfer&) const = default;
};

// ---- The handle -------------------------------------------------------------------------------

// What the application keeps of a running engine. Copies are cheap; each is another sender on
// the command queue and another set of readers of the same cells. When the last copy goes, the
// run loop sees the command queue closed and ends.
class EngineHandle {
 public:
  QueueSender<Command> commands;
  WatchReader<Status> status;
  WatchReader<std::optional<Transfer>> transfer;
  WatchReader<std::optional<Progress>> progress;
  std::shared_ptr<std::atomic<bool>> interrupt;

  // Raises the interrupt flag first for the commands that stop a pass, then queues the command,
  // waiting while 32 are queued. False when the engine has stopped (the command is dropped).
  bool send(Command command) const;
};

}  // namespace vesk
