// The gathered view of a pass: what one pair's scopes hold as last synced (base rows), on disk
// (local entries) and on the server (server rows), with the items gathering put off, plus the
// list operations around it: merging the rows read for several scopes, trimming the lists,
// normalising and widening scopes, and choosing the contents worth asking the server about.
//
// A view is built once at the end of a gathering and never changes; it belongs to the pass that
// gathered and is read on the run loop only. Single items are found through hash indexes.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/progress.hpp"
#include "model.hpp"
#include "planner.hpp"
#include "planner/index.hpp"

namespace vesk {

// An item gathering put off for this pass.
struct DeferredItem {
  std::string rel;
  // When present, the next look comes after exactly this delay instead of the retry back-off.
  std::optional<std::chrono::milliseconds> wait;
  std::string_view reason;  // "still being written" (with a wait) or "can't read the file right now"

  bool operator==(const DeferredItem&) const = default;
};

// A name on disk that gathering can't sync, reported as a problem of its folder: a name that
// isn't valid UTF-8, the second of two that compose alike, or a rename left half done whose
// name is taken.
struct LeftOutName {
  std::string rel;  // the folder listing the name, or the leftover itself
  std::string reason;

  bool operator==(const LeftOutName&) const = default;
};

// Hashing of std::string keys that also finds a std::string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The key of a row: its rel, or a server row's item id.
struct RelKey {
  template <class T>
  std::string_view operator()(const T& row) const {
    return row.rel;
  }
};
struct IdKey {
  std::string_view operator()(const RemoteItem& row) const { return row.id; }
};

// Rows keyed by a text of each row, in the order first put: one flat list and a table of
// positions, eight bytes a slot, where a node map would allocate every row once more with a
// copy of its key. A pass of a million items read them three times a pass through such maps.
// A row put with a key already held replaces that row in place.
template <class T, class Key>
class RowTable {
 public:
  RowTable() = default;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  auto begin() { return rows_.begin(); }
  auto end() { return rows_.end(); }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

  void clear() {
    rows_.clear();
    reindex(0);
  }

  // Room for `n` rows in all.
  void reserve(std::size_t n) {
    rows_.reserve(n);
    if (n > room_) reindex(n);
  }

  void put(T row) {
    if (rows_.size() + 1 > room_) reindex(std::max<std::size_t>(2 * room_, rows_.size() + 1));
    const std::string_view k = Key{}(row);
    const std::uint64_t h = hash(k);
    if (auto at = index_.find(h, [&](std::uint32_t o) { return Key{}(rows_[o]) == k; })) {
      rows_[*at] = std::move(row);
      return;
    }
    rows_.push_back(std::move(row));
    const auto pos = static_cast<std::uint32_t>(rows_.size() - 1);
    index_.put(h, pos, [](std::uint32_t) { return false; });
  }

  // Puts every row in order; an empty table takes the list itself, without a copy.
  void put_all(std::vector<T> rows) {
    if (!rows_.empty()) {
      reserve(rows_.size() + rows.size());
      for (auto& r : rows) put(std::move(r));
      return;
    }
    rows_ = std::move(rows);
    reindex(rows_.size());
  }

  T* find(std::string_view k) { return const_cast<T*>(std::as_const(*this).find(k)); }
  const T* find(std::string_view k) const {
    if (rows_.empty()) return nullptr;
    auto at = index_.find(hash(k), [&](std::uint32_t o) { return Key{}(rows_[o]) == k; });
    return at ? &rows_[*at] : nullptr;
  }
  bool contains(std::string_view k) const { return find(k) != nullptr; }

  // Drops the rows for which `pred(row)` holds; the others keep their order.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const std::size_t n = std::erase_if(rows_, pred);
    if (n > 0) reindex(room_);
    return n;
  }

  // The rows, in order; the table is left empty.
  std::vector<T> take() {
    std::vector<T> out = std::move(rows_);
    clear();
    return out;
  }

  // The rows, in order, with the index of their positions by key; the table is left empty.
  std::pair<std::vector<T>, planner::detail::FlatIndex> take_indexed() {
    std::pair<std::vector<T>, planner::detail::FlatIndex> out{std::move(rows_), std::move(index_)};
    clear();
    return out;
  }

 private:
  static std::uint64_t hash(std::string_view k) { return std::hash<std::string_view>{}(k); }

  // Builds the index again with room for `n` rows. Of two rows with one key the later stays,
  // at the earlier's place.
  void reindex(std::size_t n) {
    room_ = std::max(n, rows_.size());
    index_ = planner::detail::FlatIndex(room_);
    std::vector<std::uint32_t> twice;
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
      const std::string_view k = Key{}(rows_[i]);
      const std::uint64_t h = hash(k);
      auto earlier = index_.put(h, i, [&](std::uint32_t o) { return Key{}(rows_[o]) == k; });
      if (!earlier) continue;
      rows_[*earlier] = std::move(rows_[i]);
      index_.put(h, *earlier, [&](std::uint32_t o) { return o == i; });
      twice.push_back(i);
    }
    if (twice.empty()) return;
    std::size_t next = 0, out = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (next < twice.size() && twice[next] == i) {
        ++next;
        continue;
      }
      if (out != i) rows_[out] = std::move(rows_[i]);
      ++out;
    }
    rows_.resize(out);
    reindex(room_);
  }

  std::vector<T> rows_;
  planner::detail::FlatIndex index_{0};
  std::size_t room_ = 0;
};

// Gathering's tables while it reads several scopes: base rows and local entries by rel, server
// rows by server item id.
using BaseMap = RowTable<BaseItem, RelKey>;
using LocalMap = RowTable<LocalItem, RelKey>;
using RemoteMap = RowTable<RemoteItem, IdKey>;

class Gathered {
 public:
  Gathered() = default;
  // Takes the lists as given; a rel listed twice is found at its later place.
  static Gathered create(std::vector<BaseItem> base, std::vector<LocalItem> local,
                         std::vector<RemoteItem> remote, std::vector<DeferredItem> deferred,
                         std::vector<LeftOutName> left_out = {}, std::vector<std::string> unread = {});

  // The same from gathering's tables, whose indexes by rel serve the view as they are.
  static Gathered create(RowTable<BaseItem, RelKey> base, RowTable<LocalItem, RelKey> local,
                         std::vector<RemoteItem> remote, std::vector<DeferredItem> deferred,
                         std::vector<LeftOutName> left_out, std::vector<std::string> unread = {});

  // The base row or local entry of exactly this rel (bytes compared, no folding), or null.
  const BaseItem* base(std::string_view rel) const;
  const LocalItem* local(std::string_view rel) const;

  const std::vector<BaseItem>& base_rows() const { return base_; }
  const std::vector<LocalItem>& local_items() const { return local_; }
  const std::vector<RemoteItem>& remote_rows() const { return remote_; }
  const std::vector<DeferredItem>& deferred() const { return deferred_; }
  const std::vector<LeftOutName>& left_out() const { return left_out_; }
  // The places the scan couldn't read; nothing at or under them is in the view.
  const std::vector<std::string>& unread() const { return unread_; }

 private:
  std::vector<BaseItem> base_;
  std::vector<LocalItem> local_;
  std::vector<RemoteItem> remote_;
  std::vector<DeferredItem> deferred_;
  std::vector<LeftOutName> left_out_;
  std::vector<std::string> unread_;
  planner::detail::FlatIndex local_index_{0};
  planner::detail::FlatIndex base_index_{0};
};

// The final lists of a gathering, in the order read.
struct GatherLists {
  std::vector<BaseItem> base;
  std::vector<RemoteItem> remote;
  std::vector<LocalItem> local;
};

namespace engine {

inline constexpr std::string_view kCantReadNow = "can't read the file right now";
// Contents smaller than this are never asked about nor copied locally: a request costs more.
inline constexpr std::uint64_t kKnownContentMin = 65536;

// Moves the rows read for one scope into gathering's maps; a row read later replaces one of the
// same key.
void merge_base_rows(BaseMap& map, std::vector<BaseItem> rows);
void merge_local_entries(LocalMap& map, std::vector<LocalItem> entries);
void merge_remote_rows(RemoteMap& map, std::vector<RemoteItem> rows);

// The lists for the view: base and server rows of deferred rels are left out (gathering already
// took the deferred rels out of its local map).
GatherLists filter_gather_maps(BaseMap base, RemoteMap remote, LocalMap local,
                               std::span<const DeferredItem> deferred);
// The same in place.
void drop_deferred(BaseMap& base, RemoteMap& remote, std::span<const DeferredItem> deferred);

// The rels of the base rows that the ignore test flags now, in map order.
std::vector<std::string> collect_gathered(
    const BaseMap& base, const std::function<bool(std::string_view rel, bool is_dir)>& ignored);

// Adds the hash of every planned upload of at least 64 KiB whose local entry has a hash.
void local_key(std::span<const Action> actions, const Gathered& view, TextSet& hashes);
// The hashes as a list, in no particular order.
std::vector<std::string> collect_pass_rows(TextSet hashes);

// Counts a plan: Problem and HoldDeletes not at all; an upload's bytes are its local entry's
// size, a download's the size `sizes` holds for its server item (0 when none).
PlanSummary plan_summary(std::span<const Action> actions, const Gathered& view,
                         const TextMap<std::uint64_t>& sizes);

}  // namespace engine
}  // namespace vesk
