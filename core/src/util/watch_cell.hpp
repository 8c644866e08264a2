// A watch cell: the latest value of something one side publishes and other threads follow (the
// engine's status, progress and transfer). Writers replace the value or change it in place; every
// reader keeps the version it has seen, so it learns of a change once however many came meanwhile.
//
// WatchCell is the sending side: copies share the cell and one sender count, and the cell closes
// when the last copy goes. Readers keep the last value after that. The cell's lock is held only for
// a read, a change in place or a replacement, never while a reader waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "util/clock.hpp"

namespace vesk {

namespace watch_detail {

template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  mutable std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};

// Closes the cell when the last sender copy goes.
template <class T>
struct SenderCount {
  std::shared_ptr<Shared<T>> shared;
  explicit SenderCount(std::shared_ptr<Shared<T>> s) : shared(std::move(s)) {}
  SenderCount(const SenderCount&) = delete;
  SenderCount& operator=(const SenderCount&) = delete;
  ~SenderCount() {
    {
      std::lock_guard lock(shared->mutex);
      shared->closed = true;
    }
    shared->changed.notify_all();
  }
};

}  // namespace watch_detail

enum class WatchWait { Changed, Closed, Timeout, Stopped };

template <class T>
class WatchReader;

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T{})
      : shared_(std::make_shared<watch_detail::Shared<T>>(std::move(initial))),
        senders_(std::make_shared<watch_detail::SenderCount<T>>(shared_)) {}

  // Replaces the value; every reader is woken, whether or not it changed.
  void replace(T value) const {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(value);
      ++shared_->version;
    }
    shared_->changed.notify_all();
  }

  // Runs f(T&) under the lock; f says whether it changed the value. Readers are woken only then.
  template <class F>
  bool modify(F&& f) const {
    bool changed = false;
    {
      std::lock_guard lock(shared_->mutex);
      changed = static_cast<bool>(f(shared_->value));
      if (changed) ++shared_->version;
    }
    if (changed) shared_->changed.notify_all();
    return changed;
  }

  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // Runs f(const T&) under the lock and gives its result.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(std::as_const(shared_->value));
  }
  std::uint64_t version() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version;
  }

  // A new reader for which the value now in the cell counts as seen.
  WatchReader<T> subscribe() const;

 private:
  std::shared_ptr<watch_detail::Shared<T>> shared_;
  std::shared_ptr<watch_detail::SenderCount<T>> senders_;
};

template <class T>
class WatchReader {
 public:
  // The current value; marks nothing.
  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // The current value, marked as seen.
  T take() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(std::as_const(shared_->value));
  }
  void mark_seen() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }
  // True once every sender is gone.
  bool closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

  // Waits for a version this reader hasn't seen (Changed), the last sender going (Closed), the
  // deadline on `clock` (Timeout) or the stop token (Stopped). Marks nothing as seen.
  WatchWait wait_until(Clock::Instant deadline, std::stop_token stop, const Clock& clock) const {
    std::unique_lock lock(shared_->mutex);
    clock.wait_until(shared_->changed, lock, deadline, stop,
                     [&] { return shared_->version != seen_ || shared_->closed; });
    if (shared_->version != seen_) return WatchWait::Changed;
    if (shared_->closed) return WatchWait::Closed;
    if (stop.stop_requested()) return WatchWait::Stopped;
    return WatchWait::Timeout;
  }
  WatchWait wait(std::stop_token stop = {}) const {
    return wait_until(Clock::Instant::max(), std::move(stop), *Clock::system());
  }

 private:
  friend class WatchCell<T>;
  WatchReader(std::shared_ptr<watch_detail::Shared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {}

  std::shared_ptr<watch_detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReader<T> WatchCell<T>::subscribe() const {
  std::lock_guard lock(shared_->mutex);
  return WatchReader<T>(shared_, shared_->version);
}

}  // namespace vesk
