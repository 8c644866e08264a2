// The fake server's live event streams: every open stream gets "hello" on connect, then whatever
// the hub broadcasts, with keep-alive comments in the silences. Tests end streams at will.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fake {

class EventHub {
 public:
  struct Stream {
    std::deque<std::string> frames;
    bool closed = false;
  };

  // One event frame ("event: {name}" and its data lines) to every open stream.
  void broadcast(std::string_view name, std::string_view data);
  // Raw bytes to every open stream, for tests of odd streams.
  void send_raw(std::string bytes);
  // Ends every open stream cleanly; later connections open new ones.
  void close_all();
  // Ends every stream and makes later ones end at once (the server is stopping).
  void shutdown();

  std::size_t open_streams() const;
  // Waits until at least `n` streams have been opened in total (since the hub began).
  bool wait_for_opened(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t opened() const;

  void set_keepalive(std::chrono::milliseconds every);

  // For the route: a new stream with "hello" queued, the next frame to send (a keep-alive
  // comment after a silence; false when the stream is over), and the end of a stream.
  std::shared_ptr<Stream> open();
  bool next(const std::shared_ptr<Stream>& stream, std::string& frame);
  void release(const std::shared_ptr<Stream>& stream);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::size_t opened_ = 0;
  bool shut_down_ = false;
  std::chrono::milliseconds keepalive_{15'000};
};

}  // namespace vesk::fake
