/*
 * Hands event frames from broadcasting threads to the streams' readers. One mutex guards the list
 * and the queues, and one condition variable wakes both next and wait_for_opened. A stream gets
 * what is sent between its open and its release or close.
 */
#include "event_hub.hpp"

#include <algorithm>

namespace vesk::fake {

void EventHub::broadcast(std::string_view name, std::string_view data) {
  std::string frame = "event: " + std::string(name) + "\n";
  // Data "a\nb" becomes two "data: " lines, and empty data still gives one.
  std::size_t start = 0;
  while (true) {
    auto nl = data.find('\n', start);
    frame += "data: " + std::string(data.substr(start, nl == std::string_view::npos ? nl : nl - start)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  frame += "\n";
  send_raw(std::move(frame));
}

void EventHub::send_raw(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s->frames.push_back(bytes);
  }
  cv_.notify_all();
}

void EventHub::close_all() {
  {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s->closed = true;
    // Readers keep their own pointer to the stream, so they can still drain it.
    streams_.clear();
  }
  cv_.notify_all();
}

void EventHub::shutdown() {
  {
    std::lock_guard lock(mu_);
    // Set before close_all, so a stream opened in between is closed by one or the other.
    shut_down_ = true;
  }
  close_all();
}

std::size_t EventHub::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

std::size_t EventHub::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool EventHub::wait_for_opened(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return opened_ >= n; });
}

void EventHub::set_keepalive(std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  keepalive_ = every;
}

std::shared_ptr<EventHub::Stream> EventHub::open() {
  auto s = std::make_shared<Stream>();
  s->frames.push_back("event: hello\ndata: {}\n\n");
  {
    std::lock_guard lock(mu_);
    if (shut_down_) s->closed = true;
    else streams_.push_back(s);
    // Counts streams opened after shutdown too, and never goes down.
    ++opened_;
  }
  cv_.notify_all();
  return s;
}

bool EventHub::next(const std::shared_ptr<Stream>& stream, std::string& frame) {
  std::unique_lock lock(mu_);
  bool woke = cv_.wait_for(lock, keepalive_, [&] { return stream->closed || !stream->frames.empty(); });
  // Looked at before closed, so frames queued ahead of the close still go out.
  if (!stream->frames.empty()) {
    frame = std::move(stream->frames.front());
    stream->frames.pop_front();
    return true;
  }
  if (stream->closed) return false;
  if (!woke) frame = ": keep-alive\n\n";
  return true;
}

void EventHub::release(const std::shared_ptr<Stream>& stream) {
  {
    std::lock_guard lock(mu_);
    std::erase(streams_, stream);
  }
  cv_.notify_all();
}

}  // namespace vesk::fake
