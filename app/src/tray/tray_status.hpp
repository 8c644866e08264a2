// The tray's view of the application's state: the status line, the icon's kind, which actions
// are offered, the update item's label and the folder list, all derived from the snapshot that the
// settings window renders.
//
// TraySnapshot holds exactly the snapshot's fields the tray reads; the supervisor fills it from
// its snapshot (the engine's states and phases are the engine's own enumerations). Pure values and pure
// functions, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "icons.hpp"

namespace vesk {

enum class UpdateState { Idle, Checking, UpToDate, Available, Downloading, Installing, Failed };

struct TraySnapshot {
  struct Pair {
    std::string id;
    std::filesystem::path local_path;
  };
  struct EngineStatus {
    StatusState state = StatusState::Starting;
    std::string detail;
    bool signed_out = false;
  };
  struct PassProgress {
    ProgressPhase phase = ProgressPhase::Checking;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t uploads = 0;
    std::uint64_t downloads = 0;
  };
  struct Update {
    UpdateState state = UpdateState::Idle;
    std::string version;                 // when available
    std::uint64_t done = 0;              // when downloading
    std::optional<std::uint64_t> total;  // when downloading, absent while unknown
  };

  bool signed_in = false;
  std::string server_url;
  std::vector<Pair> pairs;
  bool paused = false;
  std::optional<EngineStatus> status;
  std::optional<PassProgress> progress;
  std::optional<std::string> start_error;  // the engine couldn't start
  Update update;
};

struct TrayStatus {
  std::string status_text;
  IconKind icon_kind = IconKind::SignedOut;
  bool signed_in = false;
  bool paused = false;
  bool retry = false;  // the sync item reads "Retry" and starts the engine again
  std::optional<std::string> server_url;  // absent when signed out
  std::string update_label;
  bool update_enabled = false;
  std::vector<std::pair<std::string, std::filesystem::path>> folders;  // (pair id, local path)

  bool operator==(const TrayStatus&) const = default;
};

namespace tray {

TrayStatus tray_status(const TraySnapshot& snapshot);
// The decimal text of n with "," between groups of three digits.
std::string with_commas(std::uint64_t n);
// The name the menu shows for a synced folder: its last component, or the whole path when it
// has none (a root, ".", ".." or empty), with invalid UTF-8 replaced.
std::string folder_name(const std::filesystem::path& path);
// True when both paths have the same components: a trailing or doubled "/" makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when both folder lists hold the same ids and paths in the same order.
bool same_folders(const std::vector<std::pair<std::string, std::filesystem::path>>& a,
                  const std::vector<std::pair<std::string, std::filesystem::path>>& b);

}  // namespace tray
}  // namespace vesk
