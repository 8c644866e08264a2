// The blocking file work of the engine: hashing a file, copying a local file in place of a
// download, and the pool of worker threads that runs them off the run loop.
//
// `HashingPool` owns `engine::hash_workers()` threads. A caller hands its tasks to a
// `BlockingTasks` of its own and takes their results in the order they finish; dropping the
// `BlockingTasks` starts none of its waiting tasks and raises the stop flag of its running ones,
// which give up at their next 1 MiB block, so the caller never waits out a large file.
// Everything here may run on any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vesk {

namespace engine {

// How many files are read at once: the processors online, at most 4; 2 when the count can't
// be read (a failure or 0).
unsigned hash_workers();
unsigned hash_workers(long online);

// The size and time of a file as the scan saw it.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // ms
};

// SHA-256 of the regular file at rel. The open file's size, time and identity are read before
// and after it is read: when they differ from each other, from `expect`, or the rel no longer
// names the file that was read, the file changed meanwhile and the result is a read error, so no
// hash of other or torn content is kept. A raised `stop` ends it between blocks.
Result<std::string> hash_blocking(const std::filesystem::path& root, std::string_view rel,
                                  std::optional<FileStamp> expect = std::nullopt,
                                  const std::atomic<bool>* stop = nullptr);
// The same with the pair's folder held open by the caller (`root_fd`, a descriptor of `root`): a
// file of plain names is opened, and looked for again once read, beneath it in one call each,
// without opening the folder from its path twice per file. -1, or any other rel, walks from `root`.
Result<std::string> hash_blocking(int root_fd, const std::filesystem::path& root, std::string_view rel,
                                  std::optional<FileStamp> expect, const std::atomic<bool>* stop);

// SHA-256 of the regular file at rel, read only while it is the file `seen` describes (its
// metadata read beforehand, a symbolic link not followed): same identity, size, mtime and ctime
// before and after the read, and still at rel. Otherwise the file changed meanwhile and the
// result is the error that `changed_while_read` tells apart, so a hash is never recorded beside
// metadata of another version of the file.
Result<std::string> hash_as_seen(const std::filesystem::path& root, std::string_view rel, const struct ::stat& seen,
                                 const std::atomic<bool>* stop = nullptr);
// True for the error of a file that changed while hash_blocking or hash_as_seen read it.
bool changed_while_read(const Error& error);

// Copies the source file to the target (a part file) and gives the copy's hash when it equals
// `hash`; none on any failure, with the target removed. An old file at the target is replaced by
// a new one; a symbolic link or anything but a regular file there is left alone (none). Folders
// on the way are made without following links.
std::optional<std::string> copy_local_blocking(const std::filesystem::path& target_root,
                                               std::string_view target_rel,
                                               const std::filesystem::path& source_root,
                                               std::string_view source_rel, std::string_view hash,
                                               const std::atomic<bool>* stop = nullptr);

// The error of a task whose worker ended without a result.
Error background_task_failed();

}  // namespace engine

class HashingPool {
 public:
  explicit HashingPool(unsigned workers = engine::hash_workers());
  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;
  // Waits for the tasks running now; starts no other.
  ~HashingPool();

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // One queued task: runs unless `stop` is raised by the time a worker takes it.
  struct Task {
    std::shared_ptr<std::atomic<bool>> stop;
    std::function<void(const std::atomic<bool>& stop)> run;
  };
  void submit(Task task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// One caller's tasks on a hashing pool, with results of type R in completion order, each with
// the tag it was added with. A task that throws gives the error "background task failed".
// Used by one thread; it must not outlive its pool. A task must own what it reads (capture by
// value): dropping the BlockingTasks doesn't wait for its running tasks.
template <class R>
class BlockingTasks {
 public:
  using Done = std::pair<std::uint64_t, Result<R>>;

  explicit BlockingTasks(HashingPool& pool) : pool_(pool), shared_(std::make_shared<Shared>()) {}
  BlockingTasks(const BlockingTasks&) = delete;
  BlockingTasks& operator=(const BlockingTasks&) = delete;
  ~BlockingTasks() { shared_->stop->store(true); }

  void add(std::uint64_t tag, std::function<Result<R>(const std::atomic<bool>& stop)> task) {
    ++pending_;
    pool_.submit(
        {shared_->stop, [shared = shared_, tag, task = std::move(task)](const std::atomic<bool>& stop) {
           auto r = [&]() -> Result<R> {
             try {
               return task(stop);
             } catch (...) {
               return fail(engine::background_task_failed());
             }
           }();
           {
             std::lock_guard lock(shared->mutex);
             shared->done.emplace_back(tag, std::move(r));
           }
           shared->cv.notify_all();
         }});
  }

  // The next result; none when no task is pending or the deadline passed first.
  std::optional<Done> next(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    if (pending_ == 0) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    auto ready = [&] { return !shared_->done.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max())
      shared_->cv.wait(lock, ready);
    else if (!shared_->cv.wait_until(lock, deadline, ready))
      return std::nullopt;
    Done d = std::move(shared_->done.front());
    shared_->done.pop_front();
    --pending_;
    return d;
  }

  // Tasks added whose result has not been taken yet.
  std::size_t pending() const { return pending_; }

 private:
  struct Shared {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Done> done;
  };

  HashingPool& pool_;
  std::shared_ptr<Shared> shared_;
  std::size_t pending_ = 0;
};

}  // namespace vesk
