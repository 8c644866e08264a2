// The records the server answers in, beyond the server item itself (Entry, model.hpp): the
// account, the server's self-description, listing and change-feed pages, upload sessions, placed
// items, conflicts and devices; the one-key answer wrappers; and the data of the live event
// "conflict".
//
// Every record reads by the strict rules of util/json.hpp: object or array form, unknown keys
// skipped, duplicates and missing required keys refused, exact integer kinds. `from_json` reads a
// value in place; `from_json_text` reads a whole answer body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vesk {

struct UserInfo {
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> avatar;
  std::optional<std::string> accent;

  static Result<UserInfo> from_json(const json::Value& v);
  bool operator==(const UserInfo&) const = default;
};

struct LoginResponse {
  UserInfo user;
  std::optional<std::string> token;

  static Result<LoginResponse> from_json(const json::Value& v);
  static Result<LoginResponse> from_json_text(std::string_view text);
  bool operator==(const LoginResponse&) const = default;
};

struct Features {
  bool quick_transfers = false;

  static Result<Features> from_json(const json::Value& v);
  bool operator==(const Features&) const = default;
};

struct ServerInfo {
  std::string version;
  std::uint64_t part_size = 0;
  Features features;

  static Result<ServerInfo> from_json(const json::Value& v);
  static Result<ServerInfo> from_json_text(std::string_view text);
  bool operator==(const ServerInfo&) const = default;
};

struct ListPage {
  Entry dir;
  std::vector<Entry> entries;
  std::optional<std::string> next_page;

  static Result<ListPage> from_json(const json::Value& v);
  static Result<ListPage> from_json_text(std::string_view text);
  bool operator==(const ListPage&) const = default;
};

struct ChangesResponse {
  std::vector<Entry> changes;
  std::vector<std::string> deleted;
  std::string cursor;
  bool has_more = false;

  static Result<ChangesResponse> from_json(const json::Value& v);
  static Result<ChangesResponse> from_json_text(std::string_view text);
  bool operator==(const ChangesResponse&) const = default;
};

struct UploadSession {
  std::string id;
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::vector<std::uint64_t> received_parts;

  static Result<UploadSession> from_json(const json::Value& v);
  bool operator==(const UploadSession&) const = default;
};

struct Placed {
  Entry item;

  static Result<Placed> from_json(const json::Value& v);
  static Result<Placed> from_json_text(std::string_view text);
  bool operator==(const Placed&) const = default;
};

struct SyncConflict {
  std::string id;
  std::string item_id;
  std::string path;
  std::optional<std::string> resolution;
  std::optional<std::int64_t> resolved_at;

  static Result<SyncConflict> from_json(const json::Value& v);
  bool operator==(const SyncConflict&) const = default;
};

struct SyncDevicePair {
  std::string remote_path;

  static Result<SyncDevicePair> from_json(const json::Value& v);
  bool operator==(const SyncDevicePair&) const = default;
};

struct SyncDevice {
  std::string id;
  std::string name;
  std::vector<SyncDevicePair> pairs;

  static Result<SyncDevice> from_json(const json::Value& v);
  bool operator==(const SyncDevice&) const = default;
};

// The data of the live event "conflict". No resolution: nothing to apply yet.
struct ConflictEvent {
  std::string id;
  std::string item_id;
  std::optional<std::string> resolution;

  static Result<ConflictEvent> from_json(const json::Value& v);
  static Result<ConflictEvent> from_json_text(std::string_view text);
  bool operator==(const ConflictEvent&) const = default;
};

// The one-key answer wrappers. The two records named "C" and the two named "L" on the wire (and in
// reading errors) are told apart here by their payload.
struct Me {
  UserInfo user;
  static Result<Me> from_json(const json::Value& v);
};

struct Known {
  std::vector<std::string> known;
  static Result<Known> from_json(const json::Value& v);
};

struct U {
  UploadSession upload;
  static Result<U> from_json(const json::Value& v);
};

struct CursorC {
  std::string cursor;
  static Result<CursorC> from_json(const json::Value& v);
};

struct ConflictC {
  SyncConflict conflict;
  static Result<ConflictC> from_json(const json::Value& v);
};

struct Done {
  Entry item;
  static Result<Done> from_json(const json::Value& v);
};

struct Item {
  Entry item;
  static Result<Item> from_json(const json::Value& v);
};

struct DevicesL {
  std::vector<SyncDevice> devices;
  static Result<DevicesL> from_json(const json::Value& v);
};

struct Items {
  std::vector<Entry> items;
  static Result<Items> from_json(const json::Value& v);
};

struct ConflictsL {
  std::vector<SyncConflict> conflicts;
  static Result<ConflictsL> from_json(const json::Value& v);
};

}  // namespace vesk
