/*
 * Listens on a loopback port, accepts connections on one thread and runs the script for each on a
 * worker thread, which closes the socket once the script returns. Reads go through a buffer kept
 * per connection, so bytes that arrive behind a request head wait there for the next read. Waits
 * for input are cut into 50 ms polls that look at the shared stop flag, which lets the destructor
 * end threads that would otherwise block. One mutex guards the recorded heads and the worker list.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace vesk::fake {

bool RawConnection::wait_readable() {
  while (!server_.stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    // A hang-up counts as readable too; the recv that follows then returns 0 and the caller stops.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string RawConnection::read_head() {
  for (;;) {
    if (auto end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      server_.record_head(head);
      return head;
    }
    if (!wait_readable()) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = std::exchange(buffered_, {});
  server_.record_head(head);
  return head;
}

std::string RawConnection::read_bytes(std::size_t n) {
  while (buffered_.size() < n) {
    if (!wait_readable()) break;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
  std::string out = buffered_.substr(0, std::min(n, buffered_.size()));
  buffered_.erase(0, out.size());
  return out;
}

void RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail here rather than raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::hold() {
  while (wait_readable()) {
    char buf[4096];
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stopping_.store(true);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, because a worker still inside read_head needs that mutex to record
  // its head.
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::string RawServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void RawServer::record_head(std::string head) {
  std::lock_guard lock(mu_);
  heads_.push_back(std::move(head));
}

void RawServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      RawConnection conn(fd, *this);
      script_(conn);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
}

}  // namespace vesk::fake
