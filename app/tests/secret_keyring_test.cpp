// The device token in a real gnome-keyring-daemon on a bus of the test's own.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "secret.hpp"
#include "support/desktop_session.hpp"
#include "util/log.hpp"

namespace vesk::secret {
namespace {

// Records the warnings that the module logs.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::Warn; });
    log::set_sink([this](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_filter(nullptr);
  }
};

constexpr const char* kServer = "https://vesk.example";
constexpr const char* kUser = "ann";

// Writes an item of our service and account directly, as another writer (or an older version)
// could have left it.
void put_raw(const char* secret_text, const char* server, const char* user) {
  static const SecretSchema raw = {
      "com.veskapp.vesk.sync.DeviceToken", SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_TRUE(secret_password_store_sync(&raw, SECRET_COLLECTION_DEFAULT, "raw", secret_text, nullptr, nullptr,
                                         "service", "Vesk Sync", "account", "device-token", "server", server,
                                         "username", user, nullptr));
}

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = std::make_unique<test::PrivateBus>();
    keyring_ = std::make_unique<test::Keyring>();
    wait_for_items();
  }
  // The daemon announces itself before its login keyring takes items: wait until one goes in
  // (a hang guard, not a timing).
  static void wait_for_items() {
    static const SecretSchema probe = {"com.veskapp.vesk.sync.Probe", SECRET_SCHEMA_NONE,
                                       {{"probe", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last;
    while (true) {
      GError* error = nullptr;
      if (secret_password_store_sync(&probe, SECRET_COLLECTION_DEFAULT, "probe", "x", nullptr, &error, "probe", "1",
                                     nullptr)) {
        break;
      }
      if (error != nullptr) {
        last = error->message;
        g_error_free(error);
      }
      secret_service_disconnect();  // a session of a daemon that has gone
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the keyring never took an item: " << last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    secret_password_clear_sync(&probe, nullptr, nullptr, "probe", "1", nullptr);
  }
  static void TearDownTestSuite() {
    keyring_.reset();
    bus_.reset();
  }
  void TearDown() override { delete_token(); }

  LogCapture logs;
  static std::unique_ptr<test::PrivateBus> bus_;
  static std::unique_ptr<test::Keyring> keyring_;
};
std::unique_ptr<test::PrivateBus> KeyringTest::bus_;
std::unique_ptr<test::Keyring> KeyringTest::keyring_;

TEST_F(KeyringTest, StoreLoadReplaceDelete) {
  EXPECT_EQ(load_token(kServer, kUser), std::nullopt);  // missing: silent
  ASSERT_TRUE(store_token("tok-1", kServer, kUser));
  EXPECT_EQ(load_token(kServer, kUser), "tok-1");
  ASSERT_TRUE(store_token("tok-2", kServer, kUser));
  EXPECT_EQ(load_token(kServer, kUser), "tok-2");
  delete_token();
  EXPECT_EQ(load_token(kServer, kUser), std::nullopt);
  delete_token();  // missing: silent
  EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
}

TEST_F(KeyringTest, SecretIsTrimmedAndABlankOneIsNone) {
  put_raw("  tok-3\n", kServer, kUser);
  EXPECT_EQ(load_token(kServer, kUser), "tok-3");
  put_raw(" \t\n ", kServer, kUser);
  EXPECT_EQ(load_token(kServer, kUser), std::nullopt);
  EXPECT_TRUE(logs.lines.empty());
}

TEST_F(KeyringTest, ATokenOfAnotherAccountReadsAsNone) {
  ASSERT_TRUE(store_token("tok-ann", kServer, kUser));
  EXPECT_EQ(load_token("https://other.example", kUser), std::nullopt);
  EXPECT_EQ(load_token(kServer, "bob"), std::nullopt);
  EXPECT_EQ(load_token(kServer, "Ann"), std::nullopt);
  EXPECT_EQ(load_token(std::string(kServer) + "/", kUser), std::nullopt);
  // Storing for another account leaves only the new account's token.
  ASSERT_TRUE(store_token("tok-bob", kServer, "bob"));
  EXPECT_EQ(load_token(kServer, "bob"), "tok-bob");
  EXPECT_EQ(load_token(kServer, kUser), std::nullopt);
  // So does storing for the same user name on another server.
  ASSERT_TRUE(store_token("tok-bob-2", "https://other.example", "bob"));
  EXPECT_EQ(load_token("https://other.example", "bob"), "tok-bob-2");
  EXPECT_EQ(load_token(kServer, "bob"), std::nullopt);
  delete_token();
  EXPECT_EQ(load_token("https://other.example", "bob"), std::nullopt);
}

// The keyring daemon restarted (a new session, a new name on the bus) while we hold a connection
// to the old one: the next calls connect again by themselves.
TEST_F(KeyringTest, ADaemonRestartedBetweenTwoStores) {
  ASSERT_TRUE(store_token("tok-1", kServer, kUser));
  keyring_->start_again();
  auto stored = store_token("tok-2", kServer, kUser);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(load_token(kServer, kUser), "tok-2");
  keyring_->start_again();
  EXPECT_EQ(load_token(kServer, kUser), "tok-2");
  EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
}

// A keyring without a "login" collection (never unlocked at a login) and no prompter to make the
// default one, in place of the suite's: storing fails with the service's words, and is logged.
TEST_F(KeyringTest, NoLoginCollectionFailsAndIsLogged) {
  keyring_.reset();
  {
    test::Keyring bare{test::Keyring::WithoutLogin{}};
    auto stored = store_token("tok", kServer, kUser);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().display().find("login"), std::string::npos) << stored.error().display();
    ASSERT_FALSE(logs.lines.empty());
    EXPECT_EQ(logs.lines.back(), "can't store the sign-in token: " + stored.error().display());
    EXPECT_EQ(load_token(kServer, kUser), std::nullopt);
    logs.lines.clear();
  }
  keyring_ = std::make_unique<test::Keyring>();
  wait_for_items();
}

// A bus with nobody offering the Secret Service: a warning and no token; storing fails.
TEST(NoSecretService, WarnsAndGivesNoToken) {
  test::PrivateBus bus;
  LogCapture logs;
  EXPECT_EQ(load_token(kServer, kUser), std::nullopt);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].starts_with("can't read the sign-in token: ")) << logs.lines[0];
  auto stored = store_token("tok", kServer, kUser);
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().display().empty());
  // Every keyring failure reaches the log.
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_EQ(logs.lines[1], "can't store the sign-in token: " + stored.error().display());
  delete_token();
  ASSERT_EQ(logs.lines.size(), 3u);
  EXPECT_TRUE(logs.lines[2].starts_with("can't remove the sign-in token: ")) << logs.lines[2];
}

}  // namespace
}  // namespace vesk::secret
