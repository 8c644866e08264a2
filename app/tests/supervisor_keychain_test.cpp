// Start-up with the device token in a real gnome-keyring-daemon on the test's own bus: signed in
// with the item, signed out without it.
#include <gtest/gtest.h>

#include <optional>

#include "secret.hpp"
#include "supervisor_account_support.hpp"
#include "support/test_desktop.hpp"

namespace vesk {
namespace {

// Runs the supervisor's start-up against the keyring, replacing the fixture's token loader with a
// real lookup. Each test saves a configuration, stores an item or not, then calls start(), since
// init reads both just once there.
struct Keychain : testing::SupervisorFixture {
  void SetUp() override { testing::keyring_ready(); }
  void TearDown() override { secret::delete_token(); }

  Supervisor& start() {
    auto o = options();
    // Looks up by the loaded configuration's server and username, so both must match the stored
    // item.
    o.load_token = [](const AgentConfig& c) { return secret::load_token(c.server_url, c.username); };
    sup = std::make_unique<Supervisor>(state_dir(), o);
    sup->init(app);
    return *sup;
  }
};

TEST_F(Keychain, InitReadsTheTokenOfTheLoadedAccount) {
  save(config());
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  EXPECT_TRUE(sup->signed_in());
  EXPECT_TRUE(sup->lock()->engine);
  EXPECT_EQ(sup->lock()->generation, 1u);
  EXPECT_EQ(sup->credentials(), (std::pair<std::string, std::string>{server.url(), *keychain}));
}

TEST_F(Keychain, NoItemEndsSignedOut) {
  save(config());
  start();
  EXPECT_FALSE(sup->signed_in());
  EXPECT_FALSE(sup->lock()->engine);
  // Still 0 because no engine creation was attempted; a failed one would already count as 1.
  EXPECT_EQ(sup->lock()->generation, 0u);
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

TEST_F(Keychain, AnItemOfAnotherAccountEndsSignedOut) {
  save(config());
  // Same server and a valid token, but the configuration names ann, so the lookup finds nothing.
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "bob"));
  start();
  EXPECT_FALSE(sup->signed_in());
}

}  // namespace
}  // namespace vesk
