// The planner's shared index: the three inputs merged by rel, sorted at most once.
#include <algorithm>
#include <cstring>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "planner/index.hpp"

namespace vesk::planner {

namespace detail {

namespace {

constexpr std::size_t kChunk = 8;

std::uint64_t chunk_at(const char* text, std::size_t size, std::size_t depth) {
  unsigned char bytes[kChunk] = {};
  if (size > depth) std::memcpy(bytes, text + depth, std::min(kChunk, size - depth));
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// Sorts keys whose texts agree on their first `depth` bytes. A text that ends within this
// chunk comes before the longer texts with the same chunk (it is their prefix, its zero padding
// being theirs or smaller); those go on to the next chunk.
void sort_from(SortKey* lo, SortKey* hi, std::size_t depth) {
  for (;;) {
    // A chunk that every text holds alike (a common prefix) needs no sorting.
    bool alike = true;
    for (SortKey* k = lo; k != hi; ++k) {
      k->chunk = chunk_at(k->text, k->size, depth);
      alike = alike && k->chunk == lo->chunk && k->size > depth + kChunk;
    }
    if (!alike) break;
    depth += kChunk;
  }
  const std::size_t end = depth + kChunk;
  auto ends_here = [end](const SortKey& k) -> std::uint64_t {
    return k.size <= end ? k.size : ~std::uint64_t{0};
  };
  // Longer texts of one chunk are ordered by the next round; only the ones ending here need
  // their positions compared.
  std::sort(lo, hi, [&](const SortKey& a, const SortKey& b) {
    if (a.chunk != b.chunk) return a.chunk < b.chunk;
    auto ea = ends_here(a), eb = ends_here(b);
    if (ea != eb) return ea < eb;
    return ea != ~std::uint64_t{0} && a.pos < b.pos;
  });
  for (SortKey* run = lo; run != hi;) {
    SortKey* stop = run + 1;
    while (stop != hi && stop->chunk == run->chunk) ++stop;
    SortKey* longer = run;
    for (; longer != stop && longer->size <= end; ++longer) {
      // Same chunk and same size: the same text; the later position wins.
      if (longer + 1 != stop && longer[1].size == longer->size) longer->text = nullptr;
    }
    if (stop - longer > 1) sort_from(longer, stop, end);
    run = stop;
  }
}

template <class T>
std::string_view rel_of(const T& item) {
  return item.rel;
}

}  // namespace

void sort_texts(std::vector<SortKey>& keys) {
  if (keys.size() > 1) sort_from(keys.data(), keys.data() + keys.size(), 0);
}

Merged::Merged(const PlanInput& in) : remote_(in.remote), by_id_(in.remote.size()) {
  auto bs = sorted_last_wins(in.base, rel_of<BaseItem>);
  auto ls = sorted_last_wins(in.local, rel_of<LocalItem>);
  auto rs = sorted_last_wins(in.remote, rel_of<RemoteItem>);
  std::size_t most = std::max({bs.size(), ls.size(), rs.size()});
  rels_.reserve(most + most / 16);
  slots_.reserve(most + most / 16);
  std::size_t bi = 0, li = 0, ri = 0;
  while (bi < bs.size() || li < ls.size() || ri < rs.size()) {
    std::string_view next;
    bool first = true;
    auto consider = [&](std::string_view k) {
      if (first || k < next) next = k;
      first = false;
    };
    if (bi < bs.size()) consider(in.base[bs[bi]].rel);
    if (li < ls.size()) consider(in.local[ls[li]].rel);
    if (ri < rs.size()) consider(in.remote[rs[ri]].rel);
    Slot s;
    if (bi < bs.size() && in.base[bs[bi]].rel == next) s.b = bs[bi++];
    if (li < ls.size() && in.local[ls[li]].rel == next) s.l = ls[li++];
    if (ri < rs.size() && in.remote[rs[ri]].rel == next) s.r = rs[ri++];
    // The pair root itself is never planned.
    if (next.empty()) continue;
    rels_.push_back(next);
    slots_.push_back(s);
  }
  for (std::uint32_t i = 0; i < in.remote.size(); ++i) {
    std::string_view id = in.remote[i].id;
    by_id_.put(hash_text(id), i, [&](std::uint32_t o) { return in.remote[o].id == id; });
  }
  synced_remote_.assign(slots_.size(), kNowhere);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].b == kNowhere) continue;
    if (const RemoteItem* r = remote_by_id(in.base[slots_[i].b].item_id))
      synced_remote_[i] = static_cast<std::uint32_t>(r - remote_.data());
  }
}

std::size_t Merged::find(std::string_view rel) const {
  auto it = std::lower_bound(rels_.begin(), rels_.end(), rel);
  if (it == rels_.end() || *it != rel) return rels_.size();
  return static_cast<std::size_t>(it - rels_.begin());
}

const RemoteItem* Merged::remote_by_id(std::string_view id) const {
  auto pos = by_id_.find(hash_text(id), [&](std::uint32_t o) { return remote_[o].id == id; });
  return pos ? &remote_[*pos] : nullptr;
}

const CaseGroups& Merged::case_groups() const {
  if (groups_) return *groups_;
  std::size_t n = rels_.size();
  CaseGroups& g = groups_.emplace(n);
  std::vector<std::int32_t> tail(n, -1);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view rel = rels_[i];
    std::uint64_t h = lower_hash(rel);
    auto head = g.index.find(h, [&](std::uint32_t o) { return same_lower(rels_[o], rel); });
    if (!head) {
      g.index.put(h, i, [](std::uint32_t) { return false; });
      tail[i] = static_cast<std::int32_t>(i);
      continue;
    }
    if (g.next[*head] < 0) g.shared.push_back(*head);
    g.next[tail[*head]] = static_cast<std::int32_t>(i);
    tail[*head] = static_cast<std::int32_t>(i);
  }
  return g;
}

}  // namespace detail

PlanIndex::PlanIndex(const PlanInput& input) : merged_(std::make_unique<detail::Merged>(input)) {}
PlanIndex::PlanIndex(PlanIndex&&) noexcept = default;
PlanIndex& PlanIndex::operator=(PlanIndex&&) noexcept = default;
PlanIndex::~PlanIndex() = default;

}  // namespace vesk::planner
