// Lookup tables of the planner, built once per call over borrowed input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model.hpp"
#include "planner.hpp"
#include "util/memory.hpp"

namespace vesk::planner::detail {

inline std::uint64_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

// How far ahead a loop over scattered texts or records asks for the memory it will read: a
// million items in no order wait on memory, not on the arithmetic.
inline constexpr std::size_t kAhead = 8;
inline void prefetch(const void* p) { __builtin_prefetch(p); }

// An open-addressing table of positions in an input sequence, keyed by a text that the caller
// derives from the position. Eight bytes per slot instead of a node per entry, which matters
// for pairs of a million items.
class FlatIndex {
 public:
  explicit FlatIndex(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  // Stores `pos` under the key with hash `h`; an entry with an equal key is replaced, so the
  // later of two positions with one key wins, and the replaced position is returned.
  // `same(other)` tells whether position `other` has the same key.
  template <class Same>
  std::optional<std::uint32_t> put(std::uint64_t h, std::uint32_t pos, Same&& same) {
    std::uint32_t t = tag(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos1 == 0) {
        s = Slot{t, pos + 1};
        return std::nullopt;
      }
      if (s.tag == t && same(s.pos1 - 1)) {
        std::uint32_t old = s.pos1 - 1;
        s.pos1 = pos + 1;
        return old;
      }
    }
  }

  // Asks for the slot where a search for hash `h` starts.
  void prefetch(std::uint64_t h) const { detail::prefetch(&slots_[h & mask_]); }

  // The position stored under the key with hash `h` for which `matches(pos)` holds.
  template <class Matches>
  std::optional<std::uint32_t> find(std::uint64_t h, Matches&& matches) const {
    std::uint32_t t = tag(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos1 == 0) return std::nullopt;
      if (s.tag == t && matches(s.pos1 - 1)) return s.pos1 - 1;
    }
  }

 private:
  // The high half of the hash, to skip most key comparisons; the low half picks the slot.
  static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t pos1 = 0;  // position + 1; 0 marks a free slot
  };
  memory::BigVector<Slot> slots_;
  std::size_t mask_ = 0;
};

// A FlatIndex keyed by an exact text of each element.
template <class T, class Key>
class TextIndex {
 public:
  TextIndex(std::span<const T> items, Key key) : items_(items), key_(key), index_(items.size()) {
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      std::string_view k = key_(items_[i]);
      index_.put(hash_text(k), i, [&](std::uint32_t o) { return key_(items_[o]) == k; });
    }
  }
  const T* find(std::string_view k) const {
    auto pos = index_.find(hash_text(k), [&](std::uint32_t o) { return key_(items_[o]) == k; });
    return pos ? &items_[*pos] : nullptr;
  }

 private:
  std::span<const T> items_;
  Key key_;
  FlatIndex index_;
};

// One text to sort: where it lies, and its position in the input.
struct SortKey {
  std::uint64_t hi, lo;  // sixteen bytes of the text at the current depth, big-endian, zero-padded
  const char* text;
  std::uint32_t size;
  std::uint32_t pos;
};

// Sorts the keys by text (byte order) and sets `text` to null on every key of a run of equal
// texts but the one last in input order. A radix sort on sixteen bytes at a time: each round
// reads each text once and sorts integers, where a comparison sort would read two texts per
// comparison, scattered in memory when the input comes in no order.
void sort_texts(memory::BigVector<SortKey>& keys);

// One text of an input and its position there.
struct PlacedText {
  const char* text;
  std::uint32_t size;
  std::uint32_t pos;
  std::string_view view() const { return {text, size}; }
};

// The key texts of `items` in byte order, with their positions; of several items with one key
// only the last in input order stays. Input that is already in order is not sorted again.
template <class T, class Key>
memory::BigVector<PlacedText> sorted_texts_last_wins(std::span<const T> items, Key key) {
  memory::BigVector<PlacedText> out;
  out.reserve(items.size());
  bool in_order = true;
  for (std::uint32_t i = 1; i < items.size() && in_order; ++i) in_order = !(key(items[i]) < key(items[i - 1]));
  if (in_order) {
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      std::string_view k = key(items[i]);
      if (i + 1 < items.size() && k == key(items[i + 1])) continue;
      out.push_back(PlacedText{k.data(), static_cast<std::uint32_t>(k.size()), i});
    }
    return out;
  }
  memory::BigVector<SortKey> keys;
  keys.reserve(items.size());
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    std::string_view k = key(items[i]);
    keys.push_back(SortKey{0, 0, k.data(), static_cast<std::uint32_t>(k.size()), i});
  }
  sort_texts(keys);
  for (const SortKey& k : keys) {
    // Of equal texts the sort kept the last only.
    if (k.text != nullptr) out.push_back(PlacedText{k.text, k.size, k.pos});
  }
  return out;
}

// Positions of `items` ordered by the key text (byte order); of several positions with one key
// only the last in input order stays.
template <class T, class Key>
std::vector<std::uint32_t> sorted_last_wins(std::span<const T> items, Key key) {
  std::vector<std::uint32_t> out;
  for (const PlacedText& t : sorted_texts_last_wins(items, key)) out.push_back(t.pos);
  return out;
}

// True when `path` lies strictly under `folder` ("folder/...").
inline bool strictly_under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// True when `path` equals `folder` or lies under it; the empty folder covers everything.
inline bool at_or_under(std::string_view path, std::string_view folder) {
  return folder.empty() || path == folder || strictly_under(path, folder);
}

// The synced file rows of a pair in byte order, to weigh folder deletions by range.
class FileRows {
 public:
  template <class Base>
  explicit FileRows(const Base& base) {
    for (const auto& b : base)
      if (b.kind == ItemKind::File) rels_.push_back(b.rel);
    if (!std::is_sorted(rels_.begin(), rels_.end())) std::sort(rels_.begin(), rels_.end());
  }
  // From file rels already in byte order.
  explicit FileRows(std::vector<std::string_view> sorted_rels) : rels_(std::move(sorted_rels)) {}
  // File rows at `rel` or under it.
  std::uint64_t count_at_or_under(std::string_view rel) const {
    auto at = std::equal_range(rels_.begin(), rels_.end(), rel);
    std::uint64_t n = static_cast<std::uint64_t>(at.second - at.first);
    std::string lo(rel);
    lo.push_back('/');
    std::string hi(rel);
    hi.push_back('/' + 1);
    auto b = std::lower_bound(rels_.begin(), rels_.end(), std::string_view(lo));
    auto e = std::lower_bound(rels_.begin(), rels_.end(), std::string_view(hi));
    return n + static_cast<std::uint64_t>(e - b);
  }

 private:
  std::vector<std::string_view> rels_;
};

// One rel of the pair and where each input holds it (kNowhere: not there).
inline constexpr std::uint32_t kNowhere = ~std::uint32_t{0};
struct Slot {
  std::uint32_t b = kNowhere;
  std::uint32_t l = kNowhere;
  std::uint32_t r = kNowhere;
};

// Rels that differ only in case: the slots grouped by their lower-case form, each group's
// members chained in slot order.
struct CaseGroups {
  explicit CaseGroups(std::size_t n) : index(n), next(n, -1) {}
  FlatIndex index;                    // lower-case form -> the group's first slot
  std::vector<std::int32_t> next;     // the next slot of the same group, or -1
  std::vector<std::uint32_t> shared;  // first slots of the groups of more than one slot
};

// The three inputs of a plan merged by rel once: every rel but the pair root's, in byte order,
// with where each input holds it (of two entries of one input with one rel, the later), the
// server items by id, and on first use the case groups. Borrows the input's texts.
class Merged {
 public:
  explicit Merged(const PlanInput& in);

  std::size_t size() const { return rels_.size(); }
  const std::vector<std::string_view>& rels() const { return rels_; }
  std::string_view rel(std::size_t i) const { return rels_[i]; }
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  // Asks for the records of slot i ahead of their use; a slot past the end is ignored.
  void prefetch_slot(std::size_t i, const PlanInput& in) const {
    if (i >= slots_.size()) return;
    const Slot& s = slots_[i];
    if (s.b != kNowhere) prefetch(&in.base[s.b]);
    if (s.l != kNowhere) prefetch(&in.local[s.l]);
    if (s.r != kNowhere) prefetch(&in.remote[s.r]);
  }
  // The slot of a rel, or size() when no input holds it.
  std::size_t find(std::string_view rel) const;
  const RemoteItem* remote_by_id(std::string_view id) const;
  // The server item with the id of the synced row at slot i (remote_by_id), or null.
  const RemoteItem* synced_remote(std::size_t i) const {
    return synced_remote_[i] == kNowhere ? nullptr : &remote_[synced_remote_[i]];
  }
  // Not for two threads at once: built the first time it is asked for.
  const CaseGroups& case_groups() const;

 private:
  // Fills rels_ and slots_; the sorted inputs it needs are gone when it returns.
  void merge(const PlanInput& in);

  std::span<const RemoteItem> remote_;
  std::vector<std::string_view> rels_;
  memory::BigVector<Slot> slots_;
  FlatIndex by_id_;
  memory::BigVector<std::uint32_t> synced_remote_;  // per slot, looked up once for both plannings
  mutable std::optional<CaseGroups> groups_;
};

}  // namespace vesk::planner::detail
