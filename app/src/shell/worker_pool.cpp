/*
 * Queues tasks for threads that are started on demand and kept until destruction; one mutex guards
 * the queue, the counts and the closing flag that spawn, work and settled share.
 */
#include "worker_pool.hpp"

#include <exception>

#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Tasks still queued are run before the joins end, as a worker returns only on an empty queue.
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

// idle_ drops only when a woken worker has the lock back. With one idle worker, two quick spawns
// can compare 1 > 1, then 2 > 1, and the second starts a thread.
void WorkerPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Only tasks that no idle worker will take get a new worker.
  if (tasks_.size() > idle_ && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::work() {
  thread::set_name("vesk-sync-worker");
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // closing with nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Raised under the same lock that took the task, so settled() can't mistake the emptied queue
    // for finished work.
    ++running_;
    lock.unlock();
    // A task's failure ends the task, never the worker.
    try {
      task();
    } catch (const std::exception& e) {
      VESK_LOG(Error, "vesk_sync_app::shell", "a background task failed: {}", e.what());
    } catch (...) {
      VESK_LOG(Error, "vesk_sync_app::shell", "a background task failed");
    }
    lock.lock();
    if (--running_ == 0 && tasks_.empty()) settled_.notify_all();
  }
}

bool WorkerPool::settled(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, wait, [this] { return running_ == 0 && tasks_.empty(); });
}

}  // namespace vesk
