/*
 * Hashes a list of files on pool threads and passes the results to one consumer through a locked
 * queue. The constructor submits a few lanes, which claim items through a shared atomic index, and
 * next() blocks until a result is queued or the last lane has ended. Lanes and stream own the
 * shared state jointly, so a lane still reading keeps it alive after the stream is gone.
 */
#include "engine/hash_stream.hpp"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "util/dirwalk.hpp"

namespace vesk {

struct HashStream::Shared {
  std::vector<engine::HashItem> items;
  std::filesystem::path root;
  // The pair's folder, held for the stream so that each file is reached beneath it.
  dirwalk::Fd root_fd;
  std::shared_ptr<const std::atomic<bool>> halt;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> reading{0};

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<engine::HashResult> done;
  unsigned lanes = 0;  // lanes that may still hand a result over

  // Turns an exception into a result for its item, so the lane goes on and still reaches the
  // countdown of lanes that next() waits for.
  engine::HashResult read(const engine::HashItem& item, const std::atomic<bool>& stopped) const {
    engine::HashResult out;
    out.rel = item.rel;
    out.size = item.size;
    out.mtime = item.mtime;
    // The scan's size and time go with the file: a file changed since is a read error, never a
    // hash that the cache would keep for the old size and time.
    try {
      auto hash = engine::hash_blocking(root_fd.get(), root, item.rel, engine::FileStamp{item.size, item.mtime}, &stopped);
      if (hash) {
        out.hash = std::move(*hash);
      } else {
        out.kind = engine::HashResult::Kind::ReadError;
        out.error = std::move(hash).error();
      }
    } catch (...) {
      out.kind = engine::HashResult::Kind::WorkerFailed;
      out.error = engine::background_task_failed();
    }
    return out;
  }

  void lane(const std::atomic<bool>& stopped) {
    for (bool first = true;; first = false) {
      if (stopped.load()) break;
      // Skipped for the first file: with the halt raised before the start, 3 lanes over 10 items
      // still hand over 3 results, then next() gives none and complete() stays false.
      if (!first && halt && halt->load()) break;
      const std::size_t index = next.fetch_add(1);
      if (index >= items.size()) break;
      ++reading;
      engine::HashResult result = read(items[index], stopped);
      --reading;
      {
        std::lock_guard lock(mutex);
        done.push_back(std::move(result));
      }
      cv.notify_one();
    }
    {
      // Counted down under the mutex and after the lane's last push, so next() can neither miss
      // the wake-up nor see 0 lanes while a result is still to come.
      std::lock_guard lock(mutex);
      --lanes;
    }
    cv.notify_one();
  }
};

HashStream::HashStream(HashingPool& pool, std::vector<engine::HashItem> items, std::filesystem::path root,
                       unsigned workers, std::shared_ptr<const std::atomic<bool>> halt)
    : shared_(std::make_shared<Shared>()), total_(items.size()) {
  shared_->items = std::move(items);
  shared_->root = std::move(root);
  if (total_ != 0) shared_->root_fd = dirwalk::Fd(::open(shared_->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  shared_->halt = std::move(halt);
  // 4 workers and 2 items give 2 lanes, 0 workers and 3 items give 1, and no items give none.
  const auto lanes = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), total_));
  // Set before the first submit, since a lane may finish while others are still being submitted.
  shared_->lanes = lanes;
  for (unsigned i = 0; i < lanes; ++i)
    pool.submit({shared_->stop, [shared = shared_](const std::atomic<bool>& stopped) { shared->lane(stopped); }});
}

HashStream::~HashStream() {
  if (shared_) shared_->stop->store(true);
}

std::optional<engine::HashResult> HashStream::next() {
  if (!shared_ || handed_ == total_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return !shared_->done.empty() || shared_->lanes == 0; });
  if (shared_->done.empty()) return std::nullopt;
  engine::HashResult out = std::move(shared_->done.front());
  shared_->done.pop_front();
  ++handed_;
  return out;
}

std::size_t HashStream::running() const {
  return shared_ ? shared_->reading.load() : 0;
}

namespace engine {

HashStream hash_files(HashingPool& pool, std::vector<HashItem> items, std::filesystem::path root) {
  return HashStream(pool, std::move(items), std::move(root));
}

}  // namespace engine
}  // namespace vesk
