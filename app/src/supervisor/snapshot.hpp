// The settings window's data: the Snapshot it renders, built anew for every use from the
// supervisor's fields, and its JSON. The engine's records bring their own writers; the pairs are
// the configuration's own. A local path or state folder that isn't UTF-8 fails the whole JSON
// with "path contains invalid UTF-8 characters".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "engine.hpp"
#include "supervisor.hpp"
#include "tray_status.hpp"
#include "util/error.hpp"
#include "version.hpp"

namespace vesk {

struct Snapshot {
  bool signed_in = false;
  std::string server_url;
  std::string username;
  std::string device_name;
  std::string computer_name;
  std::vector<PairConfig> pairs;
  bool paused = false;
  TransferOrder order = TransferOrder::Path;
  std::optional<Status> status;      // only while an engine runs
  std::optional<Progress> progress;  // only while an engine runs
  std::optional<std::string> start_error;  // signed in, and the engine couldn't start
  std::string version{app_version()};
  std::filesystem::path state_dir;
  UpdateStatus update;
  std::optional<std::string> avatar;  // a data URL
  std::optional<std::string> accent;

  Result<nlohmann::ordered_json> to_json() const;
};

namespace supervisor {

// The command's reply: the snapshot's JSON, or "JSON error: {}".
Result<nlohmann::ordered_json> snapshot_value(const Snapshot& snapshot);
// A synced folder's display name: its last component, or the whole path when it has none (a
// root, ".", a path ending in ".."), with invalid UTF-8 replaced.
std::string folder_name(const std::filesystem::path& path);
// The fields of the snapshot that the tray reads.
TraySnapshot tray_snapshot(const Snapshot& snapshot);

}  // namespace supervisor
}  // namespace vesk
