// The agent's configuration: the account, the folder pairs and their sync settings, kept in
// "config.json" in the state directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vesk {

enum class Mode { TwoWay = 0, Backup = 1 };
enum class FirstSync { Merge = 0, ComputerWins = 1, ServerWins = 2 };
enum class TransferOrder { Path = 0, Newest = 1, Smallest = 2 };

// The configuration texts ("two-way", "computer-wins", "newest"...).
std::string_view to_text(Mode v);
std::string_view to_text(FirstSync v);
std::string_view to_text(TransferOrder v);
// Readers of the same texts (also {"text": null}); unknown texts fail with
// "unknown variant `x`, expected ...".
Result<Mode> mode_from_json(const json::Value& v);
Result<FirstSync> first_sync_from_json(const json::Value& v);
Result<TransferOrder> transfer_order_from_json(const json::Value& v);

struct PairConfig {
  std::string id;
  std::filesystem::path local_path;
  std::string remote_path;
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
  bool paused = false;

  static Result<PairConfig> from_json(const json::Value& v);
  // Fails with "path contains invalid UTF-8 characters" for a local path that isn't UTF-8.
  Result<nlohmann::ordered_json> to_json() const;

  bool operator==(const PairConfig&) const = default;
};

struct AgentConfig {
  std::string server_url;
  std::string username;
  std::string device_id;
  std::string device_name;
  std::vector<PairConfig> pairs;
  bool paused = false;
  TransferOrder order = TransferOrder::Path;

  // A new configuration for a sign-in: trailing "/" removed from the address, a fresh device id.
  static Result<AgentConfig> new_config(std::string_view server_url, std::string_view username,
                                        std::string_view device_name);
  // Reads "config.json" in the state directory.
  static Result<AgentConfig> load(const std::filesystem::path& state_dir);
  // Writes "config.json" through "config.json.tmp", flushed to disk before it replaces the old file.
  Result<void> save(const std::filesystem::path& state_dir) const;

  static Result<AgentConfig> from_json(const json::Value& v);
  Result<nlohmann::ordered_json> to_json() const;
  // The file's layout (two-space indent) and the compact form of the settings window's data.
  Result<std::string> to_pretty_text() const;
  Result<std::string> to_compact_text() const;

  bool operator==(const AgentConfig&) const = default;
};

namespace config {

// 16 lower-case hex digits: the first half of a random version-4 UUID.
Result<std::string> new_id();
// The machine's host name, else COMPUTERNAME or HOSTNAME, when it holds more than white space;
// else "My computer" (computer_name.hpp).
std::string computer_name();
// Moves a "config.json" that AgentConfig::load couldn't read out of the way of the next save, to
// "config.json.unreadable" (or ".unreadable.2", ".3"... when that is taken: nothing kept before
// is replaced); the path it went to.
Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& state_dir);

}  // namespace config
}  // namespace vesk
