// The engine thread's record: its std::thread and whether its body has ended, so a stop can wait
// for the end with a limit (std::thread has no timed join) and join only a thread that is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "supervisor.hpp"
#include "util/clock.hpp"

namespace vesk {

struct RunningEngine::Thread {
  std::thread thread;

  // Called last by the thread's body.
  void finished() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  bool has_finished() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // True when the body ended within `limit` on `clock`.
  bool wait_for(const Clock& clock, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return clock.wait_until(changed_, lock, clock.now() + limit, {}, [this] { return done_; });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool done_ = false;
};

}  // namespace vesk
