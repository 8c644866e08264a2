// An engine over a real temporary state folder, a real SQLite database and the fake server, with
// a hand-moved clock. Tests reach into the engine's fields as the run loop would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "fake_server.hpp"
#include "support/api_support.hpp"
#include "support/scratch_dir.hpp"
#include "util/clock.hpp"

namespace vesk::testing {

// Polls a condition until it holds; fails the test with `what` when the hang guard passes first.
inline bool eventually(const std::function<bool()>& cond, const std::string& what,
                       std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct EngineFixture : ::testing::Test {
  NoProxyEnv no_proxy;
  fake::FakeServer server;
  std::string token;
  test::ScratchDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  EngineFixture() {
    server.add_account("ann", "secret");
    token = server.issue_token("ann");
  }

  std::filesystem::path data_dir() const { return dir.path("state"); }

  PairConfig pair(std::string id, std::filesystem::path local, std::string remote, bool paused = false) const {
    PairConfig p;
    p.id = std::move(id);
    p.local_path = std::move(local);
    p.remote_path = std::move(remote);
    p.paused = paused;
    return p;
  }

  AgentConfig config(std::vector<PairConfig> pairs = {}) const {
    AgentConfig c;
    c.server_url = server.url();
    c.username = "ann";
    c.device_id = "0123456789abcdef";
    c.device_name = "test computer";
    c.pairs = std::move(pairs);
    return c;
  }

  Timings timings() const {
    Timings t;
    t.clock = clock;
    return t;
  }

  EngineOptions options() const {
    EngineOptions o;
    o.data_dir = data_dir();
    return o;
  }

  EngineCreated make(AgentConfig cfg, std::optional<EngineOptions> opts = std::nullopt) {
    auto made = Engine::create(std::move(cfg), token, opts ? *opts : options(), timings());
    if (!made) {
      ADD_FAILURE() << made.error().display();
      std::abort();
    }
    return std::move(*made);
  }
};

}  // namespace vesk::testing
