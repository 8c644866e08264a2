#include "engine/hash_stream.hpp"

#include <algorithm>
#include <utility>

namespace vesk {

HashStream::HashStream(HashingPool& pool, std::vector<engine::HashItem> items, std::filesystem::path root,
                       unsigned workers)
    : items_(std::move(items)), root_(std::move(root)), workers_(std::max(workers, 1u)), tasks_(pool) {}

void HashStream::start_more() {
  while (tasks_.pending() < workers_ && next_item_ < items_.size()) {
    const std::size_t index = next_item_++;
    const engine::HashItem& item = items_[index];
    // The scan's size and time go with the file: a file changed since is a read error, never a
    // hash that the cache would keep for the old size and time.
    tasks_.add(index, [root = root_, rel = item.rel, stamp = engine::FileStamp{item.size, item.mtime}](
                          const std::atomic<bool>& stop) -> Result<Result<std::string>> {
      return engine::hash_blocking(root, rel, stamp, &stop);
    });
  }
}

std::optional<engine::HashResult> HashStream::next() {
  start_more();
  auto done = tasks_.next();
  if (!done) return std::nullopt;
  const engine::HashItem& item = items_[done->first];
  engine::HashResult out;
  out.rel = item.rel;
  out.size = item.size;
  out.mtime = item.mtime;
  if (!done->second) {
    out.kind = engine::HashResult::Kind::WorkerFailed;
    out.error = std::move(done->second).error();
  } else if (!*done->second) {
    out.kind = engine::HashResult::Kind::ReadError;
    out.error = std::move(*done->second).error();
  } else {
    out.hash = std::move(**done->second);
  }
  return out;
}

namespace engine {

HashStream hash_files(HashingPool& pool, std::vector<HashItem> items, std::filesystem::path root) {
  return HashStream(pool, std::move(items), std::move(root));
}

}  // namespace engine
}  // namespace vesk
