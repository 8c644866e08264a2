/*
 * Gives time and timed waits in two forms: one from the process's real clocks, one from counters
 * that move only by explicit calls. A manual wait keeps a tally under mutex_ of waits running,
 * waits begun and the latest time looked at, and signals sleepers_changed_ so that the await calls
 * can check it. mutex_ is taken while the caller's lock is held, but never around pred.
 */
#include "util/clock.hpp"

#include <algorithm>

namespace vesk {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::int64_t wall_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }

  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override {
    // A deadline at the end of time is no deadline: converting it for the system would overflow.
    if (deadline == Instant::max()) return cv.wait(lock, stop, pred);
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

bool Clock::sleep_until(Instant deadline, std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so a spurious wake goes back to waiting and only the deadline or a
  // stop ends the sleep.
  wait_until(cv, lock, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<const Clock> Clock::system() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::int64_t wall_ms) : wall_ms_(wall_ms) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  // Starts an hour past Instant{}, where seen_ begins, so await_seen(now()) on a fresh clock still
  // needs a waiter's look.
  return Instant{} + std::chrono::hours(1) + offset_;
}

std::int64_t ManualClock::wall_ms() const {
  std::lock_guard lock(mutex_);
  return wall_ms_ < 0 ? 0 : wall_ms_;
}

bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                             std::stop_token stop, const std::function<bool()>& pred) const {
  {
    std::lock_guard l(mutex_);
    ++sleepers_;
    ++waits_;
  }
  sleepers_changed_.notify_all();
  auto look = [&] {
    // Read before pred runs: once seen_ reaches t, pred has been checked at that time or later.
    // now() locks mutex_ itself, so it can't move into the block below.
    const auto t = now();
    const bool done = pred() || t >= deadline;
    {
      std::lock_guard l(mutex_);
      // Waiters on different threads may record out of order; max keeps seen_ from going back.
      seen_ = std::max(seen_, t);
    }
    sleepers_changed_.notify_all();
    return done;
  };
  // Real time doesn't count here: only an advance, a notify of `cv` or the stop ends the wait.
  while (!look() && !stop.stop_requested()) cv.wait_for(lock, stop, std::chrono::milliseconds(2), pred);
  {
    std::lock_guard l(mutex_);
    --sleepers_;
  }
  sleepers_changed_.notify_all();
  return pred();
}

// Wakes nobody; waiters find the new time at their next look. A wall time set to -5 reads 0, and
// 15 after advancing 20 ms.
void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  offset_ += d;
  wall_ms_ += d.count();
}

// Leaves offset_ alone, so no deadline comes nearer.
void ManualClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  wall_ms_ = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::await_sleepers(std::size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, guard, [&] { return sleepers_ >= n; });
}

bool ManualClock::await_seen(Instant t, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, guard, [&] { return seen_ >= t; });
}

std::uint64_t ManualClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

bool ManualClock::await_waits(std::uint64_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  // Strictly more: with n = 3, only the fourth wait to begin ends this.
  return sleepers_changed_.wait_for(lock, guard, [&] { return waits_ > n; });
}

}  // namespace vesk
