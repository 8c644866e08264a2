// The planner's shared index: the three inputs merged by rel, sorted at most once.
#include <algorithm>
#include <bit>
#include <cstring>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "planner/index.hpp"

namespace vesk::planner {

namespace detail {

namespace {

constexpr std::size_t kChunk = 16;

// Up to eight bytes as a big-endian integer, zero-padded on the right.
std::uint64_t word_of(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
  } else if (n > 0) {
    std::memcpy(&v, p, n);
  }
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

void load_chunk(SortKey& k, std::size_t depth) {
  k.hi = k.lo = 0;
  if (k.size <= depth) return;
  std::size_t left = k.size - depth;
  const char* p = k.text + depth;
  k.hi = word_of(p, std::min<std::size_t>(left, 8));
  if (left > 8) k.lo = word_of(p + 8, std::min<std::size_t>(left - 8, 8));
}

bool same_chunk(const SortKey& a, const SortKey& b) { return a.hi == b.hi && a.lo == b.lo; }

// The chunk's sixteen bytes are digits 0-15; digit 16 says where the text ends: within the
// chunk by its length there (the shorter of two texts alike up to their ends comes first), past
// it as 17 (ordered by the next round).
constexpr int kLastDigit = 16;

// Digit d of each key, for one d.
class Digit {
 public:
  Digit(int d, std::size_t depth)
      : word_(d < 8 ? &SortKey::hi : &SortKey::lo), shift_(56 - 8 * (d % 8)), last_(d == kLastDigit), depth_(depth) {}
  unsigned operator()(const SortKey& k) const {
    if (last_) return static_cast<unsigned>(std::min<std::size_t>(k.size - depth_, kChunk + 1));
    return static_cast<unsigned>(k.*word_ >> shift_) & 0xff;
  }

 private:
  std::uint64_t SortKey::*word_;
  int shift_;
  bool last_;
  std::size_t depth_;
};

// The first digit in which the keys differ, or kLastDigit when their chunks are all alike.
int first_difference(const SortKey* lo, const SortKey* hi) {
  std::uint64_t diff_hi = 0, diff_lo = 0;
  for (const SortKey* k = lo; k != hi; ++k) {
    diff_hi |= k->hi ^ lo->hi;
    diff_lo |= k->lo ^ lo->lo;
  }
  if (diff_hi != 0) return std::countl_zero(diff_hi) / 8;
  if (diff_lo != 0) return 8 + std::countl_zero(diff_lo) / 8;
  return kLastDigit;
}

// Orders keys by their digits from `d` on, keys that agree on digits before `d`: an in-place
// radix sort, one byte per round, that skips the bytes in which every key is alike. Keys with
// equal digits are left in no particular order.
void sort_digits(SortKey* lo, SortKey* hi, int d, std::size_t depth) {
  const std::size_t n = static_cast<std::size_t>(hi - lo);
  if (n < 2) return;
  if (n < 48) {
    Digit ends(kLastDigit, depth);
    std::sort(lo, hi, [&ends](const SortKey& a, const SortKey& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      return ends(a) < ends(b);
    });
    return;
  }
  d = std::max(d, first_difference(lo, hi));
  const Digit digit(d, depth);
  std::size_t count[256] = {};
  for (SortKey* k = lo; k != hi; ++k) ++count[digit(*k)];
  if (count[digit(*lo)] == n) return;  // only the last digit was left, and it is alike
  std::size_t next[256], end[256];
  for (std::size_t b = 0, at = 0; b < 256; ++b) {
    next[b] = at;
    at += count[b];
    end[b] = at;
  }
  // Each key is swapped straight into its bucket's next free place.
  for (std::size_t b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      SortKey v = lo[next[b]];
      unsigned vb = digit(v);
      while (vb != b) {
        std::swap(v, lo[next[vb]++]);
        vb = digit(v);
      }
      lo[next[b]++] = v;
    }
  }
  if (d == kLastDigit) return;
  for (std::size_t b = 0, at = 0; b < 256; at += count[b], ++b)
    if (count[b] > 1) sort_digits(lo + at, lo + at + count[b], d + 1, depth);
}

// Sorts keys whose texts agree on their first `depth` bytes. A text that ends within this
// chunk comes before the longer texts with the same chunk (it is their prefix, its zero padding
// being theirs or smaller); those go on to the next chunk.
void sort_from(SortKey* lo, SortKey* hi, std::size_t depth) {
  for (;;) {
    // A chunk that every text holds alike (a common prefix) needs no sorting.
    bool alike = true;
    for (SortKey* k = lo; k != hi; ++k) {
      if (hi - k > static_cast<std::ptrdiff_t>(kAhead) && k[kAhead].size > depth) prefetch(k[kAhead].text + depth);
      load_chunk(*k, depth);
      alike = alike && same_chunk(*k, *lo) && k->size > depth + kChunk;
    }
    if (!alike) break;
    depth += kChunk;
  }
  const std::size_t end = depth + kChunk;
  sort_digits(lo, hi, 0, depth);
  for (SortKey* run = lo; run != hi;) {
    SortKey* stop = run + 1;
    while (stop != hi && same_chunk(*stop, *run)) ++stop;
    SortKey* longer = run;
    while (longer != stop && longer->size <= end) {
      // Same chunk and same size: the same text; the last in input order wins.
      SortKey* same = longer + 1;
      SortKey* last = longer;
      for (; same != stop && same->size == longer->size; ++same)
        if (same->pos > last->pos) last = same;
      for (SortKey* k = longer; k != same; ++k)
        if (k != last) k->text = nullptr;
      longer = same;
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

void sort_texts(memory::BigVector<SortKey>& keys) {
  if (keys.size() > 1) sort_from(keys.data(), keys.data() + keys.size(), 0);
}

Merged::Merged(const PlanInput& in) : remote_(in.remote), by_id_(in.remote.size()) {
  merge(in);
  bool ids_unique = true;
  {
    memory::BigVector<std::uint64_t> hashes(in.remote.size());
    for (std::size_t i = 0; i < in.remote.size(); ++i) {
      if (i + kAhead < in.remote.size()) prefetch(in.remote[i + kAhead].id.data());
      hashes[i] = hash_text(in.remote[i].id);
    }
    for (std::uint32_t i = 0; i < in.remote.size(); ++i) {
      if (i + kAhead < in.remote.size()) by_id_.prefetch(hashes[i + kAhead]);
      std::string_view id = in.remote[i].id;
      if (by_id_.put(hashes[i], i, [&](std::uint32_t o) { return in.remote[o].id == id; })) ids_unique = false;
    }
  }
  synced_remote_.assign(slots_.size(), kNowhere);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    prefetch_slot(i + kAhead, in);
    const Slot& s = slots_[i];
    if (s.b == kNowhere) continue;
    std::string_view id = in.base[s.b].item_id;
    // Most synced items are still where they were: the server item at the row's rel is the one
    // with its id, when no two server items share an id.
    if (ids_unique && s.r != kNowhere && in.remote[s.r].id == id) {
      synced_remote_[i] = s.r;
      continue;
    }
    if (const RemoteItem* r = remote_by_id(id)) synced_remote_[i] = static_cast<std::uint32_t>(r - remote_.data());
  }
}

void Merged::merge(const PlanInput& in) {
  auto bs = sorted_texts_last_wins(in.base, rel_of<BaseItem>);
  auto ls = sorted_texts_last_wins(in.local, rel_of<LocalItem>);
  auto rs = sorted_texts_last_wins(in.remote, rel_of<RemoteItem>);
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
    if (bi < bs.size()) consider(bs[bi].view());
    if (li < ls.size()) consider(ls[li].view());
    if (ri < rs.size()) consider(rs[ri].view());
    Slot s;
    if (bi < bs.size() && bs[bi].view() == next) s.b = bs[bi++].pos;
    if (li < ls.size() && ls[li].view() == next) s.l = ls[li++].pos;
    if (ri < rs.size() && rs[ri].view() == next) s.r = rs[ri++].pos;
    // The pair root itself is never planned.
    if (next.empty()) continue;
    rels_.push_back(next);
    slots_.push_back(s);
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
  // The hashes first, so that the table's slots can be asked for ahead of their turn.
  memory::BigVector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) prefetch(rels_[i + kAhead].data());
    hashes[i] = lower_hash(rels_[i]);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) g.index.prefetch(hashes[i + kAhead]);
    std::string_view rel = rels_[i];
    std::uint64_t h = hashes[i];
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
