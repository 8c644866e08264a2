// The shell's worker pool, on which the page's commands and other background tasks run. Tasks
// may block (network, keychain, a dialog's answer), so a task that finds every worker busy gets
// a new one, up to a limit; idle workers wait for the next task.
//
// Thread rule: spawn from any thread; the destructor waits for running tasks to end, so an exit
// first asks settled() whether that wait would be short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers = 32);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);
  // True once no task is queued or running; false when `wait` ran out first.
  bool settled(std::chrono::milliseconds wait);

 private:
  void work();

  std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace vesk
