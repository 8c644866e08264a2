// Hashes of small new files kept in memory while their pass runs, instead of in the hash cache.
//
// A new file's hash row was written as it was read and deleted again moments later, when the
// upload wrote the file's synced row; for many small files those writes held the hashing back.
// The pass writes what it still holds when it ends, so a later pass finds every hash as before.
// A crash before that costs only reading those small files again. Only files below the size from
// which a local copy is looked for are held, so no copy source is missed meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::engine {

class HeldHashes {
 public:
  // Held are files below this size (the smallest content looked for as a local copy)...
  static constexpr std::uint64_t kMaxSize = 65536;
  // ...and at most this many at once; the rest are written as they come. Enough for a first sync
  // of many small files; more would leave a large pair's heap scattered with them once freed.
  static constexpr std::size_t kMaxHeld = 16384;

  struct Held {
    std::string rel;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string hash;
  };

  // False when the file is too large or the room is used up: the caller writes it instead.
  bool hold(std::string_view pair, std::string_view rel, std::int64_t size, std::int64_t mtime, std::string_view hash) {
    if (size < 0 || static_cast<std::uint64_t>(size) >= kMaxSize || count_ >= kMaxHeld) return false;
    auto& rows = pairs_[std::string(pair)];
    auto [it, fresh] = rows.try_emplace(std::string(rel));
    it->second = {size, mtime, std::string(hash)};
    if (fresh) ++count_;
    return true;
  }

  // The held hash while the file's size and time are the held ones.
  std::optional<std::string> get(std::string_view pair, std::string_view rel, std::int64_t size,
                                 std::int64_t mtime) const {
    auto p = pairs_.find(pair);
    if (p == pairs_.end()) return std::nullopt;
    auto it = p->second.find(rel);
    if (it == p->second.end() || it->second.size != size || it->second.mtime != mtime) return std::nullopt;
    return it->second.hash;
  }

  bool any(std::string_view pair) const {
    auto p = pairs_.find(pair);
    return p != pairs_.end() && !p->second.empty();
  }

  void forget(std::string_view pair, std::string_view rel) {
    auto p = pairs_.find(pair);
    if (p == pairs_.end()) return;
    if (auto it = p->second.find(rel); it != p->second.end()) {
      p->second.erase(it);
      --count_;
    }
  }

  // What is held for the pair, taken out.
  std::vector<Held> take(std::string_view pair) {
    std::vector<Held> out;
    auto p = pairs_.find(pair);
    if (p == pairs_.end()) return out;
    out.reserve(p->second.size());
    for (auto& [rel, row] : p->second) out.push_back({rel, row.size, row.mtime, std::move(row.hash)});
    count_ -= p->second.size();
    pairs_.erase(p);
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Row {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string hash;
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  Map<Map<Row>> pairs_;
  std::size_t count_ = 0;
};

}  // namespace vesk::engine
