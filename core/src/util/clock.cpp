#include "util/clock.hpp"

#include <algorithm>
#include <thread>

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
    waiters_.push_back({&cv, lock.mutex()});
  }
  sleepers_changed_.notify_all();
  // Real time doesn't count here: only an advance, a notify of `cv` or the stop ends the wait.
  cv.wait(lock, stop, [&] { return pred() || now() >= deadline; });
  {
    std::lock_guard l(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  sleepers_changed_.notify_all();
  return pred();
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    offset_ += d;
    wall_ms_ += d.count();
    waiters = waiters_;
  }
  // Taking each waiter's mutex makes sure it is blocked (or hasn't looked yet) before the notify,
  // so no advance is missed between a waiter's check and its sleep.
  for (const auto& w : waiters) {
    { std::lock_guard l(*w.mutex); }
    w.cv->notify_all();
  }
}

void ManualClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  wall_ms_ = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ManualClock::await_sleepers(std::size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, guard, [&] { return waiters_.size() >= n; });
}

}  // namespace vesk
