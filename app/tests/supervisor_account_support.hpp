// The account tests' ground: the supervisor over the fake server with its device token in a real
// gnome-keyring-daemon on the test desktop's bus, and the commands invoked as the page does.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "secret.hpp"
#include "state.hpp"
#include "supervisor_support.hpp"
#include "support/desktop_session.hpp"
#include "support/test_desktop.hpp"

namespace vesk::testing {

// The one keyring of the test process, on the desktop's bus.
inline test::Keyring& shared_keyring() { return test::TestDesktop::keyring(); }

// The keyring ready to take items (the daemon announces itself before it does; a hang guard).
inline void keyring_ready() {
  shared_keyring();
  ASSERT_TRUE(eventually([&] { return secret::store_token("probe", "https://probe", "probe").has_value(); },
                         "the keyring taking an item"));
  secret::delete_token();
}

inline std::optional<std::string> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

struct AccountFixture : SupervisorFixture {
  Answer last;
  bool real_engine = false;  // the engine's own run loop instead of the test's

  void SetUp() override { keyring_ready(); }
  void TearDown() override { secret::delete_token(); }

  SupervisorOptions keyring_options(SupervisorTimings timings = {}) {
    auto o = options(timings);
    if (real_engine) {
      o.run_loop = nullptr;
      o.engine_timings = Timings{};
    }
    o.load_token = [](const AgentConfig& c) { return secret::load_token(c.server_url, c.username); };
    o.store_token = [](const std::string& token, const AgentConfig& c) {
      return secret::store_token(token, c.server_url, c.username);
    };
    o.delete_token = [] { secret::delete_token(); };
    return o;
  }
  Supervisor& start(SupervisorOptions o) {
    sup = std::make_unique<Supervisor>(state_dir(), std::move(o));
    sup->init(app);
    return *sup;
  }
  Supervisor& start() { return start(keyring_options()); }

  // Runs one command as the page would; its answer is in `last`.
  Answer& invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    last = {};
    Resolver r([this](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
    EXPECT_TRUE(commands::invoke_handler(app, *sup, name, args, r)) << name;
    EXPECT_TRUE(last.answered) << name;
    return last;
  }
  nlohmann::json form(std::string server, std::string user = "ann", std::string password = "secret",
                      std::string device = "laptop") {
    return {{"server", std::move(server)},
            {"username", std::move(user)},
            {"password", std::move(password)},
            {"deviceName", std::move(device)}};
  }
  std::optional<std::string> config_bytes() { return file_bytes(state_dir() / "config.json"); }
  // A row of the account's state database, to tell its rows from a new database's.
  void put_marker() {
    auto state = State::open(state_dir() / "state.db");
    ASSERT_TRUE(state);
    Entry e;
    e.id = "marker";
    e.name = "marker";
    e.path = "/marker";
    ASSERT_TRUE(state->remote_put(e));
  }
  bool has_marker() {
    auto state = State::open(state_dir() / "state.db");
    return state && state->remote_get("marker").has_value();
  }
  // The commands the test's run loop took, once at least `count` of them arrived.
  std::vector<Command> engine_commands(std::size_t count = 0) {
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(loop.mutex);
          return loop.commands.size() >= count;
        },
        std::to_string(count) + " engine commands"));
    std::lock_guard lock(loop.mutex);
    return loop.commands;
  }
};

}  // namespace vesk::testing
