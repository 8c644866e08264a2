// The calls of the server's REST API that list, look up and arrange items, read the change feed,
// and keep the account and the sync bookkeeping; the composite calls built from them.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"

namespace vesk {

namespace {

using api::Method;

// True when the server path lies strictly below the folder.
bool lies_below(std::string_view path, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// The count of non-empty components of a server path.
std::size_t depth_of(std::string_view path) {
  return model::path_components(path).size();
}

// A listing reads pages until one carries no "nextPage": a server that hands out a token it
// already gave for the folder would keep it reading forever.
Result<void> next_page_once(std::set<std::string>& sent, std::string_view folder, const std::string& token) {
  if (!sent.insert(token).second)
    return fail(Error::network(fmt::format("the listing of {} repeats its page {}", folder, token)));
  return {};
}

// The item of an answer, or none when the server answered 404.
Result<std::optional<Entry>> item_or_none(Result<Item> r) {
  if (r) return std::optional<Entry>(std::move(r->item));
  if (r.error().http_status() == 404) return std::optional<Entry>();
  return fail(std::move(r).error());
}

}  // namespace

// ---- Account and server ---------------------------------------------------------------------

Result<ServerInfo> Client::info() const {
  return api::call<ServerInfo>(req(Method::Get, "/api/v1/info"));
}

Result<LoginResponse> Client::login(std::string_view username, std::string_view password,
                                    std::string_view device_name,
                                    std::optional<std::string_view> code) const {
  return api::call<LoginResponse>(
      req(Method::Post, "/api/v1/auth/login").json(api::login_body(username, password, device_name, code)));
}

Result<UserInfo> Client::me() const {
  VESK_ASSIGN(auto me, api::call<Me>(req(Method::Get, "/api/v1/me")));
  return std::move(me.user);
}

Result<UserInfo> Client::set_accent(std::string_view accent) const {
  VESK_ASSIGN(auto me, api::call<Me>(req(Method::Put, "/api/v1/me/accent").json(api::accent_body(accent))));
  return std::move(me.user);
}

Result<std::optional<std::string>> Client::avatar(std::int64_t user_id, std::string_view key) const {
  const std::string path =
      "/api/v1/users/" + std::to_string(user_id) + "/avatar?v=" + api::percent_encode(key);
  VESK_ASSIGN(auto sent, req(Method::Get, path).send());
  auto checked = api::check_response(std::move(sent));
  if (!checked) {
    if (checked.error().http_status() == 404) return std::optional<std::string>();
    return fail(std::move(checked).error());
  }
  VESK_ASSIGN(auto bytes, checked->read_all(api::kJsonBodyCap));
  return std::optional<std::string>(std::move(bytes));
}

Result<void> Client::logout() const {
  return api::send_checked(req(Method::Post, "/api/v1/auth/logout"));
}

// ---- Listing and change feed ----------------------------------------------------------------

Result<ListPage> Client::list_page(std::string_view path, std::optional<std::string_view> page) const {
  auto r =
      req(Method::Get, sync("/api/v1/files")).query("path", path).query("limit", std::to_string(kPageLimit));
  if (page) r.query("page", *page);
  return api::call<ListPage>(std::move(r));
}

Result<std::vector<Entry>> Client::list_folder(std::string_view path) const {
  std::vector<Entry> entries;
  std::optional<std::string> token;
  std::set<std::string> sent;
  for (;;) {
    VESK_ASSIGN(auto page, list_page(path, token));
    for (auto& e : page.entries) entries.push_back(std::move(e));
    if (!page.next_page) return entries;
    VESK_TRY(next_page_once(sent, path, *page.next_page));
    token = std::move(page.next_page);
  }
}

Result<std::vector<Entry>> Client::list_tree(std::string_view root) const {
  std::vector<std::string> stack{std::string(root)};
  std::vector<Entry> result;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    std::optional<std::string> token;
    std::set<std::string> sent;
    for (;;) {
      VESK_ASSIGN(auto page, list_page(folder, token));
      // The server may spell the folder otherwise than it was asked for ("/Photos" answered as
      // "/photos"); its children then carry the server's spelling and must still be walked.
      const bool same_folder = depth_of(page.dir.path) == depth_of(folder);
      for (auto& e : page.entries) {
        // Only what lies below this folder is listed in turn: an answer that names the folder
        // itself, one of its parents or a place elsewhere can't send the walk round in circles.
        if (e.kind == ItemKind::Dir &&
            (lies_below(e.path, folder) || (same_folder && lies_below(e.path, page.dir.path))))
          stack.push_back(e.path);
        result.push_back(std::move(e));
      }
      if (!page.next_page) break;
      VESK_TRY(next_page_once(sent, folder, *page.next_page));
      token = std::move(page.next_page);
    }
  }
  return result;
}

Result<std::string> Client::latest_cursor() const {
  VESK_ASSIGN(auto c, api::call<CursorC>(req(Method::Get, sync("/api/v1/changes/latest"))));
  return std::move(c.cursor);
}

Result<ChangesResponse> Client::changes(std::string_view cursor) const {
  return api::call<ChangesResponse>(req(Method::Get, sync("/api/v1/changes"))
                                        .query("cursor", cursor)
                                        .query("limit", std::to_string(kPageLimit)));
}

Result<api::Response> Client::events(api::StopCheck stop) const {
  auto r = req(Method::Get, sync("/api/v1/events"))
               .header("Accept", "text/event-stream")
               .timeout(api::kEventStreamTimeout);
  if (stop) r.stop_when(std::move(stop));
  VESK_ASSIGN(auto response, std::move(r).send());
  return api::check_response(std::move(response));
}

// ---- Server items ---------------------------------------------------------------------------

Result<std::optional<Entry>> Client::stat(std::string_view path) const {
  return item_or_none(api::call<Item>(req(Method::Get, sync("/api/v1/files/stat")).query("path", path)));
}

Result<std::optional<Entry>> Client::item(std::string_view id) const {
  return item_or_none(api::call<Item>(req(Method::Get, sync("/api/v1/items/" + api::percent_encode(id)))));
}

Result<Entry> Client::item_hash(std::string_view id) const {
  VESK_ASSIGN(auto placed, api::call<Placed>(req(
                               Method::Post, sync("/api/v1/items/" + api::percent_encode(id) + "/hash"))));
  return std::move(placed.item);
}

Result<Entry> Client::item_call(std::string_view path, const nlohmann::json& body) const {
  VESK_ASSIGN(auto item, api::call<Item>(req(Method::Post, sync(path)).json(body)));
  return std::move(item.item);
}

Result<Entry> Client::mkdir(std::string_view parent_path, std::string_view name) const {
  return item_call("/api/v1/files/mkdir", api::mkdir_body(parent_path, name));
}

Result<std::optional<Entry>> Client::ensure_path(std::string_view path) const {
  std::string current = "/";
  std::optional<Entry> last;
  for (auto c : model::path_components(path)) {
    std::string candidate = current == "/" ? "/" + std::string(c) : current + "/" + std::string(c);
    VESK_ASSIGN(auto found, stat(candidate));
    if (!found) {
      auto made = mkdir(current, c);
      if (made) {
        found = std::move(*made);
      } else if (made.error().http_status() == 409) {
        // Someone else made it between our look and our mkdir.
        VESK_ASSIGN(found, stat(candidate));
        if (!found) return fail(std::move(made).error());
      } else {
        return fail(std::move(made).error());
      }
    }
    current = found->path;
    last = std::move(found);
  }
  return last;
}

Result<Entry> Client::move_item(std::string_view id, std::string_view to_parent_path) const {
  VESK_ASSIGN(auto items,
              api::call<Items>(
                  req(Method::Post, sync("/api/v1/files/move")).json(api::move_body(id, to_parent_path))));
  if (items.items.empty()) return fail(Error::other("empty move response"));
  return std::move(items.items.front());
}

Result<std::optional<Entry>> Client::relocate(std::string_view id, std::string_view root,
                                              std::string_view from_rel, std::string_view to_rel) const {
  std::optional<Entry> moved;
  const std::string to_parent = model::parent_rel(to_rel);
  if (model::parent_rel(from_rel) != to_parent) {
    VESK_ASSIGN(auto entry, move_item(id, model::remote_path(root, to_parent)));
    moved = std::move(entry);
  }
  const std::string name_now = moved ? moved->name : model::base_name(from_rel);
  const std::string wanted = model::base_name(to_rel);
  if (name_now != wanted) {
    VESK_ASSIGN(auto renamed, item_call("/api/v1/files/rename", api::rename_body(id, wanted)));
    return std::optional<Entry>(std::move(renamed));
  }
  return moved;
}

Result<void> Client::delete_item(std::string_view id) const {
  return api::send_checked(req(Method::Post, sync("/api/v1/files/delete")).json(api::delete_body(id)));
}

// ---- Sync bookkeeping -----------------------------------------------------------------------

Result<SyncConflict> Client::report_conflict(std::string_view item_id, std::string_view upload_id,
                                             std::string_view device_id, std::string_view device_name,
                                             const std::optional<std::string>& base_etag,
                                             const std::optional<std::string>& remote_etag) const {
  VESK_ASSIGN(auto c, api::call<ConflictC>(
                          req(Method::Post, "/api/v1/sync/conflicts")
                              .json(api::conflict_report_body(item_id, upload_id, device_id, device_name,
                                                              base_etag, remote_etag))));
  return std::move(c.conflict);
}

Result<std::vector<SyncConflict>> Client::conflicts() const {
  VESK_ASSIGN(auto l, api::call<ConflictsL>(req(Method::Get, "/api/v1/sync/conflicts").query("all", "1")));
  return std::move(l.conflicts);
}

Result<std::vector<SyncDevice>> Client::devices() const {
  VESK_ASSIGN(auto l, api::call<DevicesL>(req(Method::Get, "/api/v1/sync/devices")));
  return std::move(l.devices);
}

Result<void> Client::heartbeat(std::string_view device_id, const Heartbeat& body, api::StopCheck stop) const {
  auto r = req(Method::Put, "/api/v1/sync/devices/" + api::percent_encode(device_id)).json(body.to_json());
  if (stop) r.stop_when(std::move(stop));
  return api::send_checked(std::move(r));
}

}  // namespace vesk
