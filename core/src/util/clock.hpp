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

// A clock that moves only when told to. Its waiters look at it every couple of milliseconds of
// real time (and whenever their condition is notified), so an advance reaches them without the
// clock ever touching a waiter's condition variable, which may be gone by then.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000);

  Instant now() const override;
  std::int64_t wall_ms() const override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override;

  // Moves both clocks on.
  void advance(std::chrono::milliseconds d);
  void set_wall_ms(std::int64_t ms);
  // How many threads wait on this clock now.
  std::size_t sleepers() const;
  // Blocks until at least n threads wait on this clock (tests use it to know a task is idle).
  // False when the hang guard of real time passes first.
  bool await_sleepers(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
  // Blocks until a waiter has looked at the time and seen `t` or later (a waiter looks when it
  // starts waiting and whenever it is woken), so a test knows a task saw an advance before it
  // checks what the task did. False when the hang guard of real time passes first.
  bool await_seen(Instant t, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
  // How many waits have begun on this clock, and blocking until more than `n` have: a test that
  // saw n before doing something knows the task is waiting again once it has handled it.
  std::uint64_t waits() const;
  bool await_waits(std::uint64_t n, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  mutable std::size_t sleepers_ = 0;
  mutable Instant seen_{};
  mutable std::uint64_t waits_ = 0;
  std::chrono::milliseconds offset_{0};
  std::int64_t wall_ms_;
};

}  // namespace vesk
