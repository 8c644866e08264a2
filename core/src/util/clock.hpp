// The clocks the engine reads and waits on: the monotonic clock for waits, retries and pass timing,
// and the wall clock for the times it stores and shows. Code that times something takes a Clock,
// so that tests can hand it a ManualClock and move time on by hand instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace vesk {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch; 0 while the clock reads earlier than the epoch.
  virtual std::int64_t wall_ms() const = 0;

  // Waits on `cv` (its mutex held through `lock`) until `pred` holds, this clock reaches the
  // deadline, or `stop` is requested. Gives pred() at the end. Whoever makes `pred` true notifies
  // `cv` while holding the mutex or after changing the value under it.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                          std::stop_token stop, const std::function<bool()>& pred) const = 0;

  // Sleeps until the deadline; false when stopped first.
  bool sleep_until(Instant deadline, std::stop_token stop) const;

  // The process's steady and system clocks.
  static std::shared_ptr<const Clock> system();
};

// A clock that moves only when told to. Waiters on it are woken by every advance.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000);

  Instant now() const override;
  std::int64_t wall_ms() const override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override;

  // Moves both clocks on and wakes every waiter.
  void advance(std::chrono::milliseconds d);
  void set_wall_ms(std::int64_t ms);
  // How many threads wait on this clock now.
  std::size_t sleepers() const;
  // Blocks until at least n threads wait on this clock (tests use it to know a task is idle).
  // False when the hang guard of real time passes first.
  bool await_sleepers(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mutex;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  mutable std::vector<Waiter> waiters_;
  std::chrono::milliseconds offset_{0};
  std::int64_t wall_ms_;
};

}  // namespace vesk
