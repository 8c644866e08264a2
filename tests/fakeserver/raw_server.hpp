// A bare TCP server on 127.0.0.1 for transport-level tests, where a real HTTP server would be
// too polite: each accepted connection runs a script that reads the request head and writes
// whatever bytes it likes (a proxy's answer, a head and then silence, a cut-off body).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::fake {

class RawServer;

class RawConnection {
 public:
  // The request head up to and including the blank line (less when the peer closes first); the
  // server's heads() lists it.
  std::string read_head();
  // Reads exactly n more bytes (less when the peer closes).
  std::string read_bytes(std::size_t n);
  void write(std::string_view bytes);
  // Blocks until the peer closes the connection or the server stops.
  void hold();

 private:
  friend class RawServer;
  RawConnection(int fd, RawServer& server) : fd_(fd), server_(server) {}
  bool wait_readable();
  int fd_;
  RawServer& server_;
  std::string buffered_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;
  // The request heads read by the scripts so far, in order.
  std::vector<std::string> heads() const;
  std::size_t connections() const { return accepted_.load(); }

 private:
  friend class RawConnection;
  void accept_loop();
  void record_head(std::string head);

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> heads_;
};

}  // namespace vesk::fake
