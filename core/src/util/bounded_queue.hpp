// A bounded multi-producer queue with blocking sends, as the engine's channels need: a send waits
// while the queue is full and fails once the receiving side is gone; receiving drains what is left
// after the senders are gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/clock.hpp"

namespace vesk {

// Wakes one sleeper whenever any of the queues it is attached to gets an item or closes. Queues
// hold it shared, so a sender that notifies late never reaches a gone sleeper.
class Waker {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until a notify after `seen`, or the deadline. Returns the generation now.
  std::uint64_t wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    return generation_;
  }
  // The same on a clock of the caller's (an injected clock moves the deadline by hand).
  std::uint64_t wait_until(std::uint64_t seen, const Clock& clock, Clock::Instant deadline) {
    std::unique_lock lock(mutex_);
    clock.wait_until(cv_, lock, deadline, {}, [&] { return generation_ != seen; });
    return generation_;
  }
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t generation_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  // Waits for room. False when the receiver is gone or the stop token was triggered.
  bool push(T value, std::stop_token stop = {}) {
    // Registered before taking the lock: it may run at once, on this thread.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mutex_);
      not_full_.notify_all();
    });
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_ || stop.stop_requested(); });
    if (receiver_gone_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    std::shared_ptr<Waker> w = waker_;
    lock.unlock();
    if (w) w->notify();
    return true;
  }

  // As push, except that a value the last queued item already stands for (`same`(last, value))
  // is dropped without waiting: a burst of such values costs the receiver one item.
  template <class Same>
  bool push_merged(T value, Same&& same, std::stop_token stop = {}) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      if (!items_.empty() && same(items_.back(), value)) return true;
    }
    return push(std::move(value), stop);
  }

  // Adds without waiting; false when full or the receiver is gone.
  bool try_push(T value) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    std::shared_ptr<Waker> w = waker_;
    lock.unlock();
    if (w) w->notify();
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits for an item until the deadline; none when it passes or all senders are gone and it's empty.
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_gone_; });
    return pop_locked();
  }

  // The sending side says it is done; the receiver still drains what is queued.
  void close_senders() {
    std::unique_lock lock(mutex_);
    senders_gone_ = true;
    not_empty_.notify_all();
    std::shared_ptr<Waker> w = waker_;
    lock.unlock();
    if (w) w->notify();
  }
  // The receiving side is gone: every waiting and later send fails.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    not_full_.notify_all();
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  bool senders_gone() const {
    std::lock_guard lock(mutex_);
    return senders_gone_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool receiver_gone_ = false;
  bool senders_gone_ = false;
  std::shared_ptr<Waker> waker_;
};

// The two ends of a channel over one BoundedQueue. Copies of a sender share one sender count: when
// the last copy goes the receiver sees the queue closed once it is drained. When the receiver goes,
// every waiting and later send fails at once. Neither end needs T to be complete to be dropped.
template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_channel(std::size_t capacity);

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  // Waits for room; false when the receiver is gone (the value is dropped) or `stop` fires.
  bool send(T value, std::stop_token stop = {}) const {
    if (!queue_) return false;
    return queue_->push(std::move(value), std::move(stop));
  }
  bool try_send(T value) const {
    if (!queue_) return false;
    return queue_->try_push(std::move(value));
  }
  bool receiver_gone() const { return !queue_ || queue_->receiver_gone(); }
  explicit operator bool() const { return queue_ != nullptr; }
  // The queue itself, for a task that pushes into a BoundedQueue; this sender must outlive its use.
  BoundedQueue<T>* queue() const { return queue_.get(); }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_channel<T>(std::size_t capacity);
  std::shared_ptr<BoundedQueue<T>> queue_;
  std::shared_ptr<void> count_;  // its deleter closes the senders' side
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;

  std::optional<T> try_recv() { return queue_ ? queue_->try_pop() : std::nullopt; }
  // An item, or none at the deadline or once the senders are gone and the queue is drained.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return queue_ ? queue_->pop_until(deadline) : std::nullopt;
  }
  // True when every sender is gone and nothing is left.
  bool finished() const { return !queue_ || (queue_->senders_gone() && queue_->size() == 0); }
  void set_waker(std::shared_ptr<Waker> waker) {
    if (queue_) queue_->set_waker(std::move(waker));
  }
  std::size_t size() const { return queue_ ? queue_->size() : 0; }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_channel<T>(std::size_t capacity);
  std::shared_ptr<BoundedQueue<T>> queue_;
  std::shared_ptr<void> owner_;  // its deleter closes the receiver's side
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_channel(std::size_t capacity) {
  auto queue = std::make_shared<BoundedQueue<T>>(capacity);
  QueueSender<T> tx;
  QueueReceiver<T> rx;
  tx.queue_ = queue;
  rx.queue_ = queue;
  // The deleters are made here, where T is complete, so that dropping an end never needs it.
  tx.count_ = std::shared_ptr<void>(static_cast<void*>(queue.get()), [q = queue](void*) { q->close_senders(); });
  rx.owner_ = std::shared_ptr<void>(static_cast<void*>(queue.get()), [q = queue](void*) { q->close_receiver(); });
  return {std::move(tx), std::move(rx)};
}

}  // namespace vesk
