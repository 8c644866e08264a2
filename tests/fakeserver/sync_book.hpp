// The fake server's records beside the store: open upload sessions with the parts received so
// far, conflicts reported by devices, and the devices with their last heartbeat. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace vesk::fake {

struct UploadRecord {
  std::string id;
  Placement where;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::map<std::uint64_t, std::shared_ptr<const std::string>> parts;

  nlohmann::json json() const;  // the session as the server answers it
};

struct ConflictRecord {
  std::string id;
  std::string item_id;
  std::string path;
  std::string upload_id;
  std::string device_id;
  std::optional<std::string> resolution;
  std::optional<std::int64_t> resolved_at;

  nlohmann::json json() const;
};

struct DeviceRecord {
  std::string id;
  nlohmann::json heartbeat;  // the last body received
  std::uint64_t beats = 0;

  nlohmann::json json() const;  // {id, name, pairs: [{remotePath}]}
};

class SyncBook {
 public:
  // Upload sessions.
  UploadRecord open_upload(Placement where, std::uint64_t size, std::string sha256, std::uint64_t part_size);
  std::optional<UploadRecord> upload(std::string_view id) const;
  // 404: no such session; 400: a part number beyond the last, or a part of the wrong length.
  Outcome<void> put_part(std::string_view id, std::uint64_t n, std::shared_ptr<const std::string> bytes);
  // Takes the session out (complete, abort); none when there is no such session.
  std::optional<UploadRecord> take_upload(std::string_view id);
  // Puts a taken session back as it was (a completion the store refused leaves it open).
  void put_back(UploadRecord upload);
  std::size_t upload_count() const;

  // Conflicts.
  ConflictRecord add_conflict(std::string item_id, std::string path, std::string upload_id,
                              std::string device_id);
  // Marks a conflict resolved ("computer", "server", ...); false when there is no such conflict.
  bool resolve_conflict(std::string_view id, std::string resolution, std::int64_t at);
  std::vector<ConflictRecord> conflicts() const;

  // Devices.
  void heartbeat(std::string_view device_id, nlohmann::json body);
  std::optional<DeviceRecord> device(std::string_view id) const;
  std::vector<DeviceRecord> devices() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, UploadRecord, std::less<>> uploads_;
  std::vector<ConflictRecord> conflicts_;
  std::map<std::string, DeviceRecord, std::less<>> devices_;
  std::uint64_t counter_ = 0;
};

}  // namespace vesk::fake
