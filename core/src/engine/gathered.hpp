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

// Gathering's maps while it reads several scopes: base rows and local entries by rel, server
// rows by server item id.
using BaseMap = TextMap<BaseItem>;
using LocalMap = TextMap<LocalItem>;
using RemoteMap = TextMap<RemoteItem>;

class Gathered {
 public:
  Gathered() = default;
  // Takes the lists as given; a rel listed twice is found at its later place.
  static Gathered create(std::vector<BaseItem> base, std::vector<LocalItem> local,
                         std::vector<RemoteItem> remote, std::vector<DeferredItem> deferred,
                         std::vector<LeftOutName> left_out = {});

  // The base row or local entry of exactly this rel (bytes compared, no folding), or null.
  const BaseItem* base(std::string_view rel) const;
  const LocalItem* local(std::string_view rel) const;

  const std::vector<BaseItem>& base_rows() const { return base_; }
  const std::vector<LocalItem>& local_items() const { return local_; }
  const std::vector<RemoteItem>& remote_rows() const { return remote_; }
  const std::vector<DeferredItem>& deferred() const { return deferred_; }
  const std::vector<LeftOutName>& left_out() const { return left_out_; }

 private:
  std::vector<BaseItem> base_;
  std::vector<LocalItem> local_;
  std::vector<RemoteItem> remote_;
  std::vector<DeferredItem> deferred_;
  std::vector<LeftOutName> left_out_;
  TextMap<std::size_t> local_index_;
  TextMap<std::size_t> base_index_;
};

// The final lists of a gathering, in the maps' order.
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
