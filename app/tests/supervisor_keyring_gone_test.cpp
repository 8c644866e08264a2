// Sign-in with no Secret Service on the bus at all (the keyring daemon ended): the new account's
// token has nowhere to go, so nothing of the new account is kept and the previous one runs on.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>

#include "account.hpp"
#include "secret.hpp"
#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

// An item of the test's own, apart from the program's (whose items a probe must not touch).
bool probe_stored() {
  static const SecretSchema schema = {"com.veskapp.vesk.sync.TestProbe",
                                      SECRET_SCHEMA_NONE,
                                      {{"probe", SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  GError* error = nullptr;
  bool ok = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "probe", "probe", nullptr, &error,
                                       "probe", "probe", nullptr);
  if (error != nullptr) g_error_free(error);
  return ok;
}

// The desktop's keyring daemon ended for the object's life, then started again on its files.
class KeyringGone {
 public:
  KeyringGone() { testing::shared_keyring().stop(); }
  ~KeyringGone() {
    testing::shared_keyring().start_again();
    secret_service_disconnect();  // its session was the old daemon's
    EXPECT_TRUE(testing::eventually(probe_stored, "the keyring taking an item again"));
  }
  KeyringGone(const KeyringGone&) = delete;
  KeyringGone& operator=(const KeyringGone&) = delete;
};

struct NoSecretService : testing::AccountFixture {
  NoSecretService() { real_engine = true; }
};

TEST_F(NoSecretService, SignInLeavesThePreviousAccountRunning) {
  server.add_account("bob", "pw");
  server.store().mkdirs("/Docs");
  std::filesystem::create_directories(dir.path("Docs"));
  save(config({pair("p1", dir.path("Docs"), "/Docs")}));
  put_marker();
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  ASSERT_TRUE(sup->signed_in());
  const auto before = config_bytes();
  {
    KeyringGone gone;
    // Another account, and the same one again (whose token is stored anew all the same).
    for (const auto& [user, password] : {std::pair{"bob", "pw"}, std::pair{"ann", "secret"}}) {
      SCOPED_TRACE(user);
      invoke("sign_in", form(server.url(), user, password));
      EXPECT_FALSE(last.ok);
      EXPECT_TRUE(last.text.starts_with("Couldn't save the sign-in in your keyring: it is locked or missing. (")) << last.text;
      EXPECT_EQ(config_bytes(), before);
      EXPECT_TRUE(has_marker());
      for (auto name : supervisor::kStateFiles)
        EXPECT_FALSE(std::filesystem::exists(state_dir() / (std::string(name) + ".previous"))) << name;
      EXPECT_EQ(sup->credentials()->second, *keychain);
      EXPECT_TRUE(sup->lock()->engine) << "the previous account's engine runs again";
      auto shown = app.payloads("snapshot");
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back()["username"], "ann");
      EXPECT_EQ(shown.back()["signedIn"], true);
    }
    // The previous account's engine syncs on, its token still good.
    server.store().put_file("/Docs/after.txt", "after", 1'700'000'000'000);
    EXPECT_TRUE(
        testing::eventually([&] { return test::read_file(dir.path("Docs") / "after.txt") == "after"; },
                            "the previous account's engine syncing"));
  }
  // The keyring back: the previous account's item as it was, none for the other.
  EXPECT_EQ(secret::load_token(server.url(), "ann"), keychain);
  EXPECT_EQ(secret::load_token(server.url(), "bob"), std::nullopt);
  EXPECT_TRUE(server.token_valid(*keychain));
}

// The desktop's keyring daemon restarted between two sign-ins: the second reaches the new daemon
// (no stale session), and the account is taken whole.
TEST_F(NoSecretService, ADaemonRestartedBetweenTwoSignIns) {
  server.add_account("bob", "pw");
  start();
  invoke("sign_in", form(server.url(), "ann", "secret"));
  ASSERT_TRUE(last.ok) << last.text;
  testing::shared_keyring().start_again();
  invoke("sign_in", form(server.url(), "bob", "pw"));
  ASSERT_TRUE(last.ok) << last.text;
  auto token = secret::load_token(server.url(), "bob");
  ASSERT_TRUE(token);
  EXPECT_EQ(sup->credentials()->second, *token);
}

// In place of the desktop's keyring, one that has no "login" collection and nobody to make the
// default one: the sign-in fails with a sentence the user can act on, and the log says why.
TEST_F(NoSecretService, NoLoginCollectionIsSaidPlainly) {
  start();
  {
    testing::shared_keyring().stop();
    test::Keyring bare{test::Keyring::WithoutLogin{}};
    invoke("sign_in", form(server.url(), "ann", "secret"));
    EXPECT_FALSE(last.ok);
    EXPECT_TRUE(last.text.starts_with("Couldn't save the sign-in in your keyring: it is locked or missing. ("))
        << last.text;
    bool logged = false;
    for (const auto& line : logs.lines()) logged |= line.starts_with("WARN can't store the sign-in token: ");
    EXPECT_TRUE(logged);
    EXPECT_FALSE(sup->signed_in());
  }
  testing::shared_keyring().start_again();
  secret_service_disconnect();  // the probe's session was the bare daemon's
  EXPECT_TRUE(testing::eventually(probe_stored, "the keyring taking an item again"));
}

}  // namespace
}  // namespace vesk
