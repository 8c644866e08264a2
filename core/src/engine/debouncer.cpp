#include "engine/debouncer.hpp"

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

bool single_item(const WatchEvent& e) { return !e.subtree(); }

// The kind of two single-item events on one path: the same kind stays, an access gives way to
// the other, two different changes become a change of any sort.
void merge_single(WatchEvent& into, const WatchEvent& from) {
  if (into.kind == from.kind && into.modify == from.modify) return;
  if (from.kind == WatchKind::Access) return;
  if (into.kind == WatchKind::Access) {
    into.kind = from.kind;
    into.modify = from.modify;
    return;
  }
  into.kind = WatchKind::Modify;
  into.modify = ModifyKind::Any;
}

void merge(WatchEvent& into, WatchEvent&& from) {
  if (!from.subtree() && single_item(into)) {
    merge_single(into, from);
  } else if (from.subtree()) {
    // The later subtree kind tells what the path is now (created, then removed: removed).
    into.kind = from.kind;
    into.modify = from.modify;
  }
  into.rescan = into.rescan || from.rescan;
  for (auto& p : from.paths)
    if (std::find(into.paths.begin(), into.paths.end(), p) == into.paths.end()) into.paths.push_back(std::move(p));
}

}  // namespace

bool WatchEvent::subtree() const {
  switch (kind) {
    case WatchKind::Any:
    case WatchKind::Create:
    case WatchKind::Remove:
    case WatchKind::Other:
      return true;
    case WatchKind::Modify:
      return modify == ModifyKind::Name;
    case WatchKind::Access:
      return false;
  }
  return true;
}

Debouncer::Debouncer(std::chrono::milliseconds timeout, Clock clock, std::chrono::milliseconds cap)
    : timeout_(timeout), clock_(std::move(clock)), cap_(cap) {}

void Debouncer::add(WatchEvent event) {
  if (event.paths.empty()) return;
  Instant t = now();
  last_any_ = t;
  if (event.time == Instant{}) event.time = t;
  const std::string& key = event.paths.front().native();
  if (auto it = by_path_.find(key); it != by_path_.end()) {
    Waiting& w = order_.at(it->second);
    merge(w.event, std::move(event));
    w.last = t;
    return;
  }
  std::uint64_t seq = next_seq_++;
  by_path_.emplace(key, seq);
  order_.emplace(seq, Waiting{std::move(event), t, t});
}

void Debouncer::add_error(Error error) { errors_.push_back(std::move(error)); }

std::vector<WatchEvent> Debouncer::take_ripe() {
  std::vector<WatchEvent> out;
  if (order_.empty()) return out;
  Instant t = now();
  // The first waiting event is the burst's oldest.
  if (t - last_any_ < timeout_ && t - order_.begin()->second.first < cap_) return out;
  for (auto it = order_.begin(); it != order_.end();) {
    if (t - it->second.last < timeout_) {
      ++it;
      continue;
    }
    by_path_.erase(it->second.event.paths.front().native());
    out.push_back(std::move(it->second.event));
    it = order_.erase(it);
  }
  return out;
}

std::vector<Error> Debouncer::take_errors() { return std::exchange(errors_, {}); }

void Debouncer::clear_events() {
  order_.clear();
  by_path_.clear();
}

}  // namespace vesk
