// Helpers for tests of the API client against the fake server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "fake_server.hpp"

namespace vesk::testing {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable, so that loopback tests don't depend on the machine's settings.
class NoProxyEnv {
 public:
  NoProxyEnv() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      vars_.emplace_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A fake server with one account ("ann", password "secret") and a device token for it.
struct ApiFixture : ::testing::Test {
  NoProxyEnv no_proxy;
  fake::FakeServer server;
  std::string token;

  ApiFixture() {
    server.add_account("ann", "secret");
    token = server.issue_token("ann");
  }

  Client client(std::optional<std::string> with_token, api::Timeouts timeouts = {}) const {
    auto c = Client::create(server.url(), std::move(with_token), timeouts);
    if (!c) {
      ADD_FAILURE() << c.error().display();
      std::abort();
    }
    return std::move(*c);
  }
  Client signed_in(api::Timeouts timeouts = {}) const { return client(token, timeouts); }
};

}  // namespace vesk::testing
