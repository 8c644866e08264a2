// The full listing of a pair's server folder: the remote table gets the pair's whole server
// folder once, before the change feed keeps it up to date.
#include "engine/passes/full_listing.hpp"

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/pair_runtime.hpp"
#include "util/crash_point.hpp"

namespace vesk {

namespace engine {

Result<void> replace_listed(State& state, const Entry& root, std::span<const Entry> all_listed,
                            std::string_view key, std::string_view remote_path) {
  // Paths holding a NUL can't be stored (nor made on disk): left out as if not there.
  std::vector<Entry> usable;
  for (const Entry& e : all_listed)
    if (e.path.find('\0') == std::string::npos) usable.push_back(e);
  std::span<const Entry> listed = usable;
  VESK_ASSIGN(auto batch, state.batch());
  VESK_TRY(state.remote_delete_under(root.path));
  // The listing holds what lies below the root; the root's own row goes first, or the pair
  // would read its server folder as gone.
  VESK_ASSIGN(auto root_prior, state.remote_put(root));
  VESK_ASSIGN(auto priors, state.remote_put_all(listed));

  // A folder known at another place brings its old rows along; those the listing doesn't hold
  // are gone from the server.
  bool moved_in = root_prior && *root_prior != root.path;
  for (std::size_t i = 0; i < listed.size() && !moved_in; ++i)
    moved_in = priors[i] && *priors[i] != listed[i].path;
  if (moved_in) {
    std::unordered_set<std::string_view> ids{root.id};
    for (const Entry& e : listed) ids.insert(e.id);
    VESK_ASSIGN(auto rows, state.remote_under(root.path, ""));
    for (const RemoteItem& r : rows)
      if (!ids.contains(r.id)) VESK_TRY(state.remote_delete(r.id));
  }

  if (!key.empty()) VESK_TRY(state.set_meta(key, remote_path));
  return batch.commit();
}

}  // namespace engine

namespace {

// The server folder of a pair that never synced, made with every missing folder above it. The
// folder-path call gives none for "/" itself: the root's own entry stands in then.
Result<Entry> make_server_folder(const Client& api, std::string_view remote_path) {
  VESK_ASSIGN(auto made, api.ensure_path(remote_path));
  if (made) return std::move(*made);
  VESK_ASSIGN(auto root, api.stat("/"));
  if (!root) return fail(Error::io(0, "no root"));
  return std::move(*root);
}

}  // namespace

Result<void> Engine::enumerate(std::size_t index) {
  const std::string id = pairs.at(index).config.id;
  const std::string remote_path = pairs.at(index).config.remote_path;

  // The local folder counts through a symbolic link too.
  if (!engine::folder_present(state, pairs.at(index).config)) {
    pairs.at(index).hold = Hold::local_missing();
    return {};
  }

  const std::string key = engine::enumerated_key(id);
  if (state.meta(key) == remote_path) return {};

  // Folder rows alone count as an earlier sync.
  bool synced_before = state.base_file_count(id) > 0;
  if (!synced_before) {
    VESK_ASSIGN(auto rows, state.base_under(id, ""));
    synced_before = !rows.empty();
  }

  // The feed position is taken before the listing, so what changes meanwhile is read again.
  if (!state.meta(engine::kCursorKey)) {
    VESK_ASSIGN(auto cursor, api.latest_cursor());
    VESK_TRY(state.set_meta(engine::kCursorKey, cursor));
    crash::point("state.cursor");
  }

  VESK_ASSIGN(auto found, api.stat(remote_path));
  Entry root;
  if (found) {
    root = std::move(*found);
  } else if (synced_before) {
    pairs.at(index).hold = Hold::remote_missing();
    return {};
  } else {
    VESK_ASSIGN(root, make_server_folder(api, remote_path));
  }

  // The whole tree is read before any row changes: a listing that fails leaves the old rows for
  // the pairs whose folders hold them.
  VESK_ASSIGN(auto listed, api.list_tree(root.path, [this] { return interrupt->load(); }));
  VESK_TRY(engine::replace_listed(state, root, listed, key, remote_path));

  pairs.at(index).mark(Scope::whole());
  return {};
}

}  // namespace vesk
