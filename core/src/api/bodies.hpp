// Every body the client sends. The typed records go out in their declared key order; the small
// free-form objects are plain nlohmann::json objects, whose keys the writer keeps sorted, so they
// go out in ascending byte order whatever order they were built in. Nothing sent is null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// A file to be placed on the server.
struct UploadSpec {
  std::string parent_path;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string on_conflict;  // "fail" or "overwrite"
  std::optional<std::string> if_match;
  std::string sha256;

  nlohmann::ordered_json to_json() const;
  // The query parameters of a single-request upload, in their order ("ifMatch" last).
  std::vector<std::pair<std::string, std::string>> query_params() const;

  bool operator==(const UploadSpec&) const = default;
};

// One folder pair as the heartbeat reports it.
struct HeartbeatPair {
  std::string local_path;
  std::string remote_path;
  std::string mode;
  std::string status;

  nlohmann::ordered_json to_json() const;
  bool operator==(const HeartbeatPair&) const = default;
};

// The device heartbeat.
struct Heartbeat {
  std::string name;
  std::string os;
  std::string app_version;
  std::string status;
  std::vector<HeartbeatPair> pairs;
  std::optional<std::int64_t> last_sync_at;

  nlohmann::ordered_json to_json() const;
  bool operator==(const Heartbeat&) const = default;
};

namespace api {

// The compact wire text of a body (invalid UTF-8 becomes U+FFFD, so writing never fails).
std::string wire_text(const nlohmann::json& body);
std::string wire_text(const nlohmann::ordered_json& body);

// Sign-in: user name, device name and code are trimmed of white space; an empty device name
// becomes the computer's name; an empty code is left out; the password goes as typed.
nlohmann::json login_body(std::string_view username, std::string_view password, std::string_view device_name,
                          std::optional<std::string_view> code);
nlohmann::json accent_body(std::string_view accent);
nlohmann::json mkdir_body(std::string_view parent_path, std::string_view name);
nlohmann::json rename_body(std::string_view id, std::string_view name);
nlohmann::json move_body(std::string_view id, std::string_view to_parent_path);
nlohmann::json delete_body(std::string_view id);
nlohmann::json known_body(std::span<const std::string> hashes);
// "baseEtag" only when known and not empty; "remoteEtag" whenever known, also when empty.
nlohmann::json conflict_report_body(std::string_view item_id, std::string_view upload_id,
                                    std::string_view device_id, std::string_view device_name,
                                    const std::optional<std::string>& base_etag,
                                    const std::optional<std::string>& remote_etag);

}  // namespace api
}  // namespace vesk
