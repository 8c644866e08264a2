/*
 * Builds the JSON for requests to the server and turns it into text. The typed records use
 * ordered_json, so the order of the assignments is the order of the keys on the wire, while the
 * free functions build plain json, where that order doesn't matter. An optional that isn't set
 * leaves its key out instead of writing null. The wire_text overloads then serialise either kind.
 */
#include "api/bodies.hpp"

#include "config.hpp"
#include "util/trim.hpp"

namespace vesk {

nlohmann::ordered_json UploadSpec::to_json() const {
  nlohmann::ordered_json j;
  j["parentPath"] = parent_path;
  j["name"] = name;
  j["size"] = size;
  j["mtime"] = mtime;
  j["onConflict"] = on_conflict;
  if (if_match) j["ifMatch"] = *if_match;
  j["sha256"] = sha256;
  return j;
}

// Same fields as to_json, but every value is text and sha256 comes before ifMatch. Values are raw
// here, with no percent-encoding applied.
std::vector<std::pair<std::string, std::string>> UploadSpec::query_params() const {
  std::vector<std::pair<std::string, std::string>> q = {
      {"parentPath", parent_path},    {"name", name},
      {"size", std::to_string(size)}, {"mtime", std::to_string(mtime)},
      {"onConflict", on_conflict},    {"sha256", sha256},
  };
  if (if_match) q.emplace_back("ifMatch", *if_match);
  return q;
}

nlohmann::ordered_json HeartbeatPair::to_json() const {
  nlohmann::ordered_json j;
  j["localPath"] = local_path;
  j["remotePath"] = remote_path;
  j["mode"] = mode;
  j["status"] = status;
  return j;
}

nlohmann::ordered_json Heartbeat::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["os"] = os;
  j["appVersion"] = app_version;
  j["status"] = status;
  // Set before the loop so that a heartbeat without pairs sends [] and not a missing key.
  j["pairs"] = nlohmann::ordered_json::array();
  for (const auto& p : pairs) j["pairs"].push_back(p.to_json());
  if (last_sync_at) j["lastSyncAt"] = *last_sync_at;
  return j;
}

namespace api {

std::string wire_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string wire_text(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json login_body(std::string_view username, std::string_view password, std::string_view device_name,
                          std::optional<std::string_view> code) {
  nlohmann::json j;
  j["client"] = "device";
  if (code) {
    // Trimmed before the empty check, so " 123 " is sent as "123" and "  " counts as no code.
    auto c = text::trim_white_space(*code);
    if (!c.empty()) j["code"] = std::string(c);
  }
  auto name = text::trim_white_space(device_name);
  j["deviceName"] = name.empty() ? config::computer_name() : std::string(name);
  j["password"] = std::string(password);
  j["username"] = std::string(text::trim_white_space(username));
  return j;
}

nlohmann::json accent_body(std::string_view accent) {
  return {{"accent", std::string(accent)}};
}

nlohmann::json mkdir_body(std::string_view parent_path, std::string_view name) {
  return {{"name", std::string(name)}, {"onConflict", "fail"}, {"parentPath", std::string(parent_path)}};
}

nlohmann::json rename_body(std::string_view id, std::string_view name) {
  return {{"id", std::string(id)}, {"name", std::string(name)}};
}

nlohmann::json move_body(std::string_view id, std::string_view to_parent_path) {
  nlohmann::json j;
  // An explicit array, so a single id "a1" goes out as ["a1"] and not as a bare string.
  j["ids"] = nlohmann::json::array({std::string(id)});
  j["onConflict"] = "fail";
  j["toParentPath"] = std::string(to_parent_path);
  return j;
}

nlohmann::json delete_body(std::string_view id) {
  nlohmann::json j;
  j["ids"] = nlohmann::json::array({std::string(id)});
  return j;
}

nlohmann::json known_body(std::span<const std::string> hashes) {
  nlohmann::json j;
  // Without this, an empty span would leave the value null, since push_back would never run to
  // make it an array.
  j["hashes"] = nlohmann::json::array();
  for (const auto& h : hashes) j["hashes"].push_back(h);
  return j;
}

// The first four arguments share one type, so swapping two of them still compiles.
nlohmann::json conflict_report_body(std::string_view item_id, std::string_view upload_id,
                                    std::string_view device_id, std::string_view device_name,
                                    const std::optional<std::string>& base_etag,
                                    const std::optional<std::string>& remote_etag) {
  nlohmann::json j;
  if (base_etag && !base_etag->empty()) j["baseEtag"] = *base_etag;
  j["deviceId"] = std::string(device_id);
  j["deviceName"] = std::string(device_name);
  j["itemId"] = std::string(item_id);
  if (remote_etag) j["remoteEtag"] = *remote_etag;
  j["uploadId"] = std::string(upload_id);
  return j;
}

}  // namespace api
}  // namespace vesk
