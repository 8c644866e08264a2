// Holding mass deletions on the server for the user.
#include "planner/hold.hpp"

#include <optional>

#include "planner/index.hpp"

namespace vesk::planner {

namespace detail {

// Weighs the planned server deletions by the synced files they cover, and if the total exceeds the
// limit, swaps them all for one HoldDeletes carrying that total; other actions keep their order.
// With a limit of 10, deleting a folder of 12 synced files is held as 12.
void hold_deletes(std::vector<Action>& actions, std::span<const BaseItem> base, std::uint64_t delete_limit,
                  const RowAt& row_at, const FileRels& file_rels) {
  std::uint64_t count = 0;
  bool any = false;
  std::optional<FileRows> files;  // built on the first folder deletion only
  for (const Action& a : actions) {
    const auto* del = a.as<Action::RemoteDelete>();
    if (del == nullptr) continue;
    any = true;
    const BaseItem* row = row_at(del->rel);
    // A rel with no synced row counts as one, like a file.
    if (row != nullptr && row->kind == ItemKind::Dir) {
      if (!files) {
        if (file_rels)
          files.emplace(file_rels());
        else
          files.emplace(base);
      }
      // Subfolders add nothing, so a folder without synced files weighs 0.
      count += files->count_at_or_under(del->rel);
    } else {
      count += 1;
    }
  }
  // A count equal to the limit still goes through.
  if (!any || count <= delete_limit) return;
  std::erase_if(actions, [](const Action& a) { return a.is<Action::RemoteDelete>(); });
  actions.push_back(Action::HoldDeletes{count});
}

}  // namespace detail

void hold_deletes(std::vector<Action>& actions, std::span<const BaseItem> base, std::uint64_t delete_limit) {
  bool any = false;
  for (const Action& a : actions) any = any || a.is<Action::RemoteDelete>();
  // Returning here spares hashing every base row when nothing is deleted.
  if (!any) return;
  auto rel_of = [](const BaseItem& b) -> std::string_view { return b.rel; };
  detail::TextIndex<BaseItem, decltype(rel_of)> by_rel(base, rel_of);
  detail::hold_deletes(actions, base, delete_limit, [&](std::string_view rel) { return by_rel.find(rel); });
}

}  // namespace vesk::planner
