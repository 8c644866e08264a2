/*
 * Holds the server's upload sessions, conflicts and devices in memory, with one mutex guarding all
 * three tables and the id counter. Lookups and lists hand out copies, so callers keep no reference
 * into a table, and the json() methods work on a record without taking the lock. An upload is
 * opened, filled part by part, then taken out to be completed or aborted; put_back returns it to
 * the table when that completion is refused.
 */
#include "sync_book.hpp"

namespace vesk::fake {

nlohmann::json UploadRecord::json() const {
  nlohmann::json received = nlohmann::json::array();
  // The map is ordered, so the part numbers come out ascending whatever order they arrived in.
  for (const auto& [n, bytes] : parts) received.push_back(n);
  return {{"id", id}, {"partSize", part_size}, {"partCount", part_count}, {"receivedParts", received}};
}

nlohmann::json ConflictRecord::json() const {
  nlohmann::json j = {{"id", id}, {"itemId", item_id}, {"path", path}};
  // An open conflict still carries both keys, with explicit nulls.
  j["resolution"] = resolution ? nlohmann::json(*resolution) : nlohmann::json(nullptr);
  j["resolvedAt"] = resolved_at ? nlohmann::json(*resolved_at) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json DeviceRecord::json() const {
  nlohmann::json pairs = nlohmann::json::array();
  if (heartbeat.contains("pairs") && heartbeat["pairs"].is_array()) {
    for (const auto& p : heartbeat["pairs"]) {
      // The key is checked first because operator[] on a const json object must not be given a
      // missing key.
      if (p.is_object() && p.contains("remotePath")) pairs.push_back({{"remotePath", p["remotePath"]}});
    }
  }
  return {{"id", id}, {"name", heartbeat.value("name", "")}, {"pairs", pairs}};
}

UploadRecord SyncBook::open_upload(Placement where, std::uint64_t size, std::string sha256,
                                   std::uint64_t part_size) {
  std::lock_guard lock(mu_);
  UploadRecord u;
  // The counter is shared with add_conflict: an upload followed by a conflict adds 1 and 2 to
  // their bases.
  u.id = "up" + hex16(0xabcd000000000000ULL + ++counter_);
  u.where = std::move(where);
  u.size = size;
  u.sha256 = std::move(sha256);
  // For a non-empty file part_size must not be zero, as the count divides by it. Size 10 with part
  // size 4 gives 2 + 1 = 3 parts.
  u.part_size = part_size;
  // An empty file is one empty part.
  u.part_count = size == 0 ? 1 : size / part_size + (size % part_size != 0 ? 1 : 0);
  uploads_[u.id] = u;
  return u;
}

std::optional<UploadRecord> SyncBook::upload(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

Outcome<void> SyncBook::put_part(std::string_view id, std::uint64_t n,
                                 std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::unexpected(Refusal{404, "not_found", "no such upload"});
  auto& u = it->second;
  if (n >= u.part_count) return std::unexpected(Refusal{400, "invalid_part", "no such part"});
  // The range check above keeps this subtraction from wrapping. With size 10 and part size 4,
  // parts 0 and 1 want 4 bytes and part 2 wants 2; an empty file's part 0 wants 0.
  const std::uint64_t want = std::min(u.part_size, u.size - n * u.part_size);
  if (bytes->size() != want) {
    return std::unexpected(
        Refusal{400, "invalid_part_size",
                "part " + std::to_string(n) + " must hold " + std::to_string(want) + " bytes"});
  }
  // Sending a part again replaces the earlier bytes.
  u.parts[n] = std::move(bytes);
  return {};
}

std::optional<UploadRecord> SyncBook::take_upload(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  // Lookup and removal share one lock, so of two callers racing to finish a session only one gets
  // it.
  UploadRecord u = std::move(it->second);
  uploads_.erase(it);
  return u;
}

void SyncBook::put_back(UploadRecord upload) {
  std::lock_guard lock(mu_);
  // The key is copied out first, since the record itself is moved from in the next call. emplace
  // leaves an existing session with this id untouched.
  std::string id = upload.id;
  uploads_.emplace(std::move(id), std::move(upload));
}

std::size_t SyncBook::upload_count() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

ConflictRecord SyncBook::add_conflict(std::string item_id, std::string path, std::string upload_id,
                                      std::string device_id) {
  std::lock_guard lock(mu_);
  ConflictRecord c;
  c.id = "cf" + hex16(0xc0f1000000000000ULL + ++counter_);
  c.item_id = std::move(item_id);
  c.path = std::move(path);
  c.upload_id = std::move(upload_id);
  c.device_id = std::move(device_id);
  conflicts_.push_back(c);
  return c;
}

bool SyncBook::resolve_conflict(std::string_view id, std::string resolution, std::int64_t at) {
  std::lock_guard lock(mu_);
  for (auto& c : conflicts_) {
    if (c.id == id) {
      // Resolving a second time overwrites the earlier resolution and time.
      c.resolution = std::move(resolution);
      c.resolved_at = at;
      return true;
    }
  }
  return false;
}

std::vector<ConflictRecord> SyncBook::conflicts() const {
  std::lock_guard lock(mu_);
  return conflicts_;
}

void SyncBook::heartbeat(std::string_view device_id, nlohmann::json body) {
  std::lock_guard lock(mu_);
  // The first heartbeat creates the device; later ones replace the body whole.
  auto& d = devices_[std::string(device_id)];
  d.id = std::string(device_id);
  d.heartbeat = std::move(body);
  ++d.beats;
}

std::optional<DeviceRecord> SyncBook::device(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<DeviceRecord> SyncBook::devices() const {
  std::lock_guard lock(mu_);
  std::vector<DeviceRecord> out;
  // Devices come out in id order, not in order of first contact.
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

}  // namespace vesk::fake
