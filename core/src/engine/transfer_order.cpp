/*
 * Sorts a plan's file transfers by modification time or size. order_transfers finds the first
 * unbroken run of them, pairs each action with its key, sorts the pairs and moves the actions back
 * into the same slots. The server rows are indexed by id once per call, so that each key needs one
 * lookup and not a search.
 */
#include "engine/transfer_order.hpp"

#include <algorithm>

namespace vesk::engine {

namespace {

TransferKey key_of(const LocalItem& l) {
  return {l.mtime, l.size};
}

std::optional<TransferKey> local_key_of(const Gathered& view, std::string_view rel) {
  if (const LocalItem* l = view.local(rel)) return key_of(*l);
  return std::nullopt;
}

std::optional<TransferKey> remote_key_of(const RemoteKeys& remote, std::string_view id) {
  if (auto it = remote.find(id); it != remote.end()) return it->second;
  return std::nullopt;
}

}  // namespace

RemoteKeys remote_keys(const Gathered& view) {
  RemoteKeys keys;
  keys.reserve(view.remote_rows().size());
  for (const auto& r : view.remote_rows()) keys.insert_or_assign(r.id, TransferKey{r.mtime, r.size});
  return keys;
}

bool is_transfer(const Action& action) {
  switch (action.kind()) {
    case ActionKind::Upload:
    case ActionKind::Download:
    case ActionKind::Compare:
    case ActionKind::Conflict:
      return true;
    default:
      return false;
  }
}

TransferKey transfer_key(const Gathered& view, const RemoteKeys& remote, const Action& action) {
  std::optional<TransferKey> key;
  if (const auto* up = action.as<Action::Upload>()) {
    key = local_key_of(view, up->rel);
  } else if (const auto* down = action.as<Action::Download>()) {
    key = remote_key_of(remote, down->id);
  } else if (const auto* cmp = action.as<Action::Compare>()) {
    key = local_key_of(view, cmp->rel);
    if (!key) key = remote_key_of(remote, cmp->id);
  } else if (const auto* conflict = action.as<Action::Conflict>()) {
    key = local_key_of(view, conflict->rel);
    if (!key) key = remote_key_of(remote, conflict->id);
  }
  return key.value_or(TransferKey{});
}

void order_transfers(std::vector<Action>& actions, TransferOrder order, const Gathered& view) {
  if (order == TransferOrder::Path || actions.empty()) return;
  auto first = std::find_if(actions.begin(), actions.end(), is_transfer);
  if (first == actions.end()) return;
  // In a plan of a folder, uploads A and B, a deletion and upload C, the run is A and B; C keeps
  // its place.
  auto last = std::find_if_not(first, actions.end(), is_transfer);
  if (last - first < 2) return;

  auto remote = remote_keys(view);
  std::vector<std::pair<TransferKey, Action>> run;
  run.reserve(static_cast<std::size_t>(last - first));
  // The key is read from an intact action: std::move is only a cast, and the move itself happens
  // inside emplace_back, after both arguments are evaluated.
  for (auto it = first; it != last; ++it) run.emplace_back(transfer_key(view, remote, *it), std::move(*it));
  // Equal keys keep the plan's order. An action without a source has the key (0, 0), so it goes
  // behind all positive times here and to the front when sorting by size.
  if (order == TransferOrder::Newest)
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first.mtime > b.first.mtime; });
  else
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first.size < b.first.size; });
  auto out = first;
  for (auto& [key, action] : run) *out++ = std::move(action);
}

}  // namespace vesk::engine
