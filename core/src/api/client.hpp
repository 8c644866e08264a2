// The client of the server's REST API: the server's base address, the device token and the shared
// HTTP layer. Copies are cheap and share one pool of connections, so the engine's tasks and
// threads each hold a copy of one client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/bodies.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
#include "api/records.hpp"
#include "model.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vesk {

namespace api {
// Told the count of bytes that a part file holds so far, after every write.
using ByteCount = std::function<void(std::uint64_t)>;
}  // namespace api

class Client {
 public:
  // Builds a client for one server and one device token (none before sign-in). Every trailing "/"
  // of the address is dropped. Fails with a network error when the HTTP layer can't be built.
  static Result<Client> create(std::string_view base, std::optional<std::string> token,
                               api::Timeouts timeouts = {});

  // Starts a request for base + path; it carries the bearer token when the client holds one.
  api::Request req(api::Method method, std::string_view path) const;

  // The path with the query "space=sync" added, after "&" when it holds a "?", else after "?".
  static std::string sync(std::string_view path);

  const std::string& base() const { return base_; }
  bool has_token() const { return token_.has_value(); }

  // ---- Account and server -------------------------------------------------------------------
  Result<ServerInfo> info() const;
  Result<LoginResponse> login(std::string_view username, std::string_view password,
                              std::string_view device_name, std::optional<std::string_view> code) const;
  Result<UserInfo> me() const;
  Result<UserInfo> set_accent(std::string_view accent) const;
  // The picture's bytes, or none when the server has no picture (404).
  Result<std::optional<std::string>> avatar(std::int64_t user_id, std::string_view key) const;
  Result<void> logout() const;

  // ---- Listing and change feed --------------------------------------------------------------
  Result<ListPage> list_page(std::string_view path, std::optional<std::string_view> page) const;
  // The entries of every page of one folder, in order (not the folder itself).
  Result<std::vector<Entry>> list_folder(std::string_view path) const;
  // Every item below the root folder (not the folder itself), depth first with a stack of folders.
  // Only folders that lie below the folder being listed are listed in turn, so a server whose
  // answers form a loop can't keep it going.
  // `stop` is asked before every page after the first; true ends the walk as interrupted.
  Result<std::vector<Entry>> list_tree(std::string_view root, api::StopCheck stop = {}) const;
  Result<std::string> latest_cursor() const;
  // 410: the cursor is no longer valid (the change history was reset).
  Result<ChangesResponse> changes(std::string_view cursor) const;
  // The open event stream, its status checked; the caller reads the body.
  Result<api::Response> events(api::StopCheck stop = {}) const;

  // ---- Server items -------------------------------------------------------------------------
  // None when nothing is at that path (404).
  Result<std::optional<Entry>> stat(std::string_view path) const;
  // None when there is no such item (404).
  Result<std::optional<Entry>> item(std::string_view id) const;
  // The item with its content hash filled in by the server.
  Result<Entry> item_hash(std::string_view id) const;
  // POST of a JSON body to a path of the sync space, answered with one item.
  Result<Entry> item_call(std::string_view path, const nlohmann::json& body) const;
  // 404: the parent folder is missing; 409: something already has that name.
  Result<Entry> mkdir(std::string_view parent_path, std::string_view name) const;
  // Makes sure every folder of the path exists, following the server's spelling of each; the last
  // folder's entry, or none for "/" itself. A 409 from mkdir means another device was quicker.
  Result<std::optional<Entry>> ensure_path(std::string_view path) const;
  Result<Entry> move_item(std::string_view id, std::string_view to_parent_path) const;
  // Follows a local move or rename: a move only when the parent changes, a rename only when the
  // name differs. The item as the last request returned it, or none when nothing was sent.
  Result<std::optional<Entry>> relocate(std::string_view id, std::string_view root, std::string_view from_rel,
                                        std::string_view to_rel) const;
  Result<void> delete_item(std::string_view id) const;

  // ---- Transfers ----------------------------------------------------------------------------
  // Streams the item's content into the part file, continuing it when the server confirms (206)
  // that the content is still the version `etag`; otherwise the part file is written from the
  // start. The part file is never followed through a symbolic link. Returns the answer's entity
  // tag without "W/" and quotes (empty when it sent none or an unusable one).
  Result<std::string> download(std::string_view id, const std::filesystem::path& part,
                               std::optional<std::string_view> etag, const api::ByteCount& on_bytes,
                               api::StopCheck stop = {}) const;
  // The same for the part file called `name` in the open folder `dir`, for a folder whose whole
  // path may be longer than the system takes.
  Result<std::string> download(std::string_view id, int dir, const std::string& name,
                               std::optional<std::string_view> etag, const api::ByteCount& on_bytes,
                               api::StopCheck stop = {}) const;
  // 404: the target folder is missing.
  Result<UploadSession> create_upload(const UploadSpec& spec) const;
  // 404: the session no longer exists.
  Result<UploadSession> upload_status(std::string_view id) const;
  Result<void> send_part(std::string_view id, std::uint64_t n, std::string bytes, api::StopCheck stop = {}) const;
  // 412: the file changed on the server; 409, 422: rejected; 404: the session is gone.
  Result<Entry> complete_upload(std::string_view id) const;
  // A session the server no longer knows counts as aborted.
  Result<void> abort_upload(std::string_view id) const;
  Result<Entry> simple_upload(const UploadSpec& spec, std::string bytes, api::StopCheck stop = {}) const;
  // None when the server doesn't hold the content (code "content_not_found").
  Result<std::optional<Entry>> copy(const UploadSpec& spec) const;
  // The hashes among these that the server holds; asked in chunks of kKnownChunk.
  Result<std::set<std::string>> known(std::span<const std::string> hashes) const;

  // ---- Sync bookkeeping ---------------------------------------------------------------------
  Result<SyncConflict> report_conflict(std::string_view item_id, std::string_view upload_id,
                                       std::string_view device_id, std::string_view device_name,
                                       const std::optional<std::string>& base_etag,
                                       const std::optional<std::string>& remote_etag) const;
  // Open and resolved conflicts alike.
  Result<std::vector<SyncConflict>> conflicts() const;
  Result<std::vector<SyncDevice>> devices() const;
  // `stop` ends a request that hangs (the heartbeat task's own stop).
  Result<void> heartbeat(std::string_view device_id, const Heartbeat& body, api::StopCheck stop = {}) const;

  static constexpr std::size_t kPageLimit = 1000;
  static constexpr std::size_t kKnownChunk = 5000;

 private:
  Client(std::string base, std::optional<std::string> token, std::shared_ptr<api::Http> http)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

  std::string base_;
  std::optional<std::string> token_;
  std::shared_ptr<api::Http> http_;
};

namespace api {

struct JsonAnswer {
  std::string url;
  json::Value value;
};

// Sends the request, checks its status and reads its body as one JSON value. Transport failures,
// an unreadable body and text that isn't JSON are network errors; a status outside 200..299 is
// the HTTP error of check_response.
Result<JsonAnswer> fetch_json(Request request);

// Sends the request and checks its status; the answer's body is not used. A short body that
// has a length is read off so that the connection can serve the next request.
Result<void> send_checked(Request request);

// The same, decoded as T (T::from_json); a record that doesn't read is a network error of the
// decoding kind.
template <class T>
Result<T> call(Request request) {
  VESK_ASSIGN(auto answer, fetch_json(std::move(request)));
  auto value = T::from_json(answer.value);
  if (!value) return fail(decode_error(answer.url, value.error().display()));
  return value;
}

}  // namespace api
}  // namespace vesk
