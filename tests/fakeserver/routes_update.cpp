// The update endpoint and the package route: the endpoint answers the offer the test put on the
// shelf (204 without one); packages are served with or without a Content-Length.
#include <memory>

#include "fake_server.hpp"

namespace vesk::fake {

void UpdateShelf::offer(std::optional<std::string> description) {
  std::lock_guard lock(mu_);
  offer_ = std::move(description);
}

void UpdateShelf::put_package(std::string name, std::string bytes, bool announce_length) {
  std::lock_guard lock(mu_);
  packages_[std::move(name)] = Package{std::move(bytes), announce_length};
}

std::optional<std::string> UpdateShelf::offered() const {
  std::lock_guard lock(mu_);
  return offer_;
}

// Gives a copy made under the lock, so the route can move the bytes out of it and the shelf still
// has the package for the next request.
std::optional<UpdateShelf::Package> UpdateShelf::package(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = packages_.find(name);
  if (it == packages_.end()) return std::nullopt;
  return it->second;
}

void UpdateShelf::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void UpdateShelf::let_go() {
  {
    // The lock ends before the notify, so a woken waiter doesn't run straight into a mutex that is
    // still held.
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  changed_.notify_all();
}

std::size_t UpdateShelf::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::optional<std::string> UpdateShelf::answer() {
  // Comes before the lock because wait_while_held() takes mu_ itself. The offer is read after the
  // wait, so one put on the shelf during a hold is the one answered.
  wait_while_held();
  std::lock_guard lock(mu_);
  return offer_;
}

void UpdateShelf::wait_while_held() {
  std::unique_lock lock(mu_);
  // Counts a request even when nothing is held; it then passes straight through, as the predicate
  // is already true.
  ++held_;
  // The minute is an upper bound: a test that never calls let_go() delays the request but doesn't
  // hang it.
  changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !holding_; });
  --held_;
}

void UpdateShelf::pause_downloads_at(std::optional<std::size_t> offset) {
  std::lock_guard lock(mu_);
  pause_at_ = offset;
}

std::optional<std::size_t> UpdateShelf::download_pause() const {
  std::lock_guard lock(mu_);
  return pause_at_;
}

void add_update_routes(FakeServer& server) {
  server.route("GET", "/api/v1/sync/app/update", Auth::Token, [&server](const Call&, httplib::Response& res) {
    auto offer = server.updates().answer();
    if (!offer) {
      res.status = 204;
      return;
    }
    res.status = 200;
    res.set_content(*offer, "application/json");
  });

  server.route("GET", "/packages/([^/]+)", Auth::None, [&server](const Call& call, httplib::Response& res) {
    auto pkg = server.updates().package(call.captures.at(0));
    if (!pkg) {
      FakeServer::send_error(res, 404, "not_found", "no such package");
      return;
    }
    res.status = 200;
    // A pause applies only to packages with an announced length; the chunked branch below ignores
    // it.
    if (auto pause = server.updates().download_pause(); pause && pkg->announce_length) {
      auto bytes = std::make_shared<std::string>(std::move(pkg->bytes));
      const std::size_t at = std::min(*pause, bytes->size());
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [&server, bytes, at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // With 10 bytes and a pause at 4, the first call writes bytes 0
                                 // to 3. The next comes with offset 4, waits there while the shelf
                                 // holds, then writes the other 6.
                                 if (offset < at) return sink.write(bytes->data() + offset, at - offset);
                                 if (offset == at) server.updates().wait_while_held();
                                 return sink.write(bytes->data() + offset, bytes->size() - offset);
                               });
      return;
    }
    if (pkg->announce_length) {
      res.set_content(pkg->bytes, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the bytes.
    auto bytes = std::make_shared<std::string>(std::move(pkg->bytes));
    res.set_chunked_content_provider(
        "application/octet-stream",
        [bytes, offset = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          // 150000 bytes go out as 65536, 65536 and 18928. An empty package writes nothing and is
          // done on the first call.
          const std::size_t n = std::min<std::size_t>(64 * 1024, bytes->size() - offset);
          if (n > 0) sink.write(bytes->data() + offset, n);
          offset += n;
          if (offset == bytes->size()) sink.done();
          return true;
        });
  });
}

}  // namespace vesk::fake
