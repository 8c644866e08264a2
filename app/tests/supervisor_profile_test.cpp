// The account's picture and accent colour: what is fetched and when, what a failure keeps, the
// focus rule on a clock the test moves, and another account's picture after a sign-in.
#include <gtest/gtest.h>

#include "account.hpp"
#include "api/http.hpp"
#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

using testing::AccountFixture;

TEST(PercentEncode, Bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" /\u00fc", "%20%2F%C3%BC"},
      {"Az09-._~", "Az09-._~"},
      {"a+b=c&d?", "a%2Bb%3Dc%26d%3F"},
      {std::string("\x01\x7f", 2), "%01%7F"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(api::percent_encode(in), out) << in;
}

struct Profile : AccountFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  void SetUp() override {
    AccountFixture::SetUp();
    save(config());
    ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  }
  void set_user(std::optional<std::string> avatar, std::optional<std::string> accent) {
    auto a = *server.account("ann");
    a.avatar = std::move(avatar);
    a.accent = std::move(accent);
    server.set_account(a);
  }
  Supervisor& begin() {
    auto o = keyring_options();
    o.clock = clock;
    return start(std::move(o));
  }
  std::size_t count(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix);
    return n;
  }
  std::string picture_of(const std::string& user, const std::string& key) {
    return supervisor::picture_url("PNG of " + user + " " + key);
  }
};

TEST_F(Profile, ThePictureIsFetchedOnlyWhenItsKeyChanges) {
  set_user("k 1/ü", "blue");
  begin();  // init refreshes
  auto s = sup->snapshot();
  EXPECT_EQ(s.avatar, picture_of("ann", "k 1/ü"));
  EXPECT_EQ(s.accent, "blue");
  auto fetched = server.requests_to("/api/v1/users/1/avatar");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].query, "v=k%201%2F%C3%BC");
  EXPECT_EQ(nlohmann::json::parse(app.payloads("snapshot").back().dump())["avatar"], *s.avatar);

  // Same key, same colour: one request for the user and no snapshot.
  app.clear();
  sup->refresh_account(app);
  EXPECT_EQ(count("/api/v1/users/"), 1u);
  EXPECT_TRUE(app.payloads("snapshot").empty());
  // Same key, another colour: a snapshot, still no download.
  set_user("k 1/ü", "red");
  sup->refresh_account(app);
  EXPECT_EQ(count("/api/v1/users/"), 1u);
  ASSERT_EQ(app.payloads("snapshot").size(), 1u);
  EXPECT_EQ(app.payloads("snapshot").back()["accent"], "red");

  // A new key whose picture is missing (404): the old picture stays.
  app.clear();
  server.inject_matching("GET", "/api/v1/users/[0-9]+/avatar", fake::Fault::error(404, "not_found", "gone"));
  set_user("k2", "red");
  sup->refresh_account(app);
  EXPECT_EQ(sup->snapshot().avatar, picture_of("ann", "k 1/ü"));
  EXPECT_TRUE(app.payloads("snapshot").empty());

  // A revoked token (401 from /me) changes nothing.
  server.inject("GET", "/api/v1/me", fake::Fault::error(401, "unauthorized", "no"));
  set_user(std::nullopt, std::nullopt);
  sup->refresh_account(app);
  EXPECT_EQ(sup->snapshot().avatar, picture_of("ann", "k 1/ü"));
  EXPECT_EQ(sup->snapshot().accent, "red");

  // No picture: cleared and published on every load.
  for (int i = 0; i < 2; ++i) {
    sup->refresh_account(app);
    EXPECT_EQ(sup->snapshot().avatar, std::nullopt);
    EXPECT_EQ(sup->snapshot().accent, std::nullopt);
    EXPECT_EQ(app.payloads("snapshot").size(), static_cast<std::size_t>(i + 1));
  }

  // Signed out: cleared, nothing published, nothing asked.
  set_user("k3", "green");
  sup->refresh_account(app);
  ASSERT_TRUE(sup->snapshot().avatar);
  invoke("sign_out");
  app.clear();
  server.clear_requests();
  sup->refresh_account(app);
  EXPECT_EQ(sup->snapshot().avatar, std::nullopt);
  EXPECT_EQ(sup->snapshot().accent, std::nullopt);
  EXPECT_TRUE(app.payloads("snapshot").empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Profile, FocusRefreshesAtMostOnceAMinute) {
  begin();
  EXPECT_EQ(server.requests_to("/api/v1/me").size(), 1u);  // the start-up refresh
  sup->on_focus(app);
  clock->advance(std::chrono::seconds(59));
  sup->on_focus(app);
  EXPECT_EQ(server.requests_to("/api/v1/me").size(), 1u);
  clock->advance(std::chrono::seconds(1));
  sup->on_focus(app);
  EXPECT_EQ(server.requests_to("/api/v1/me").size(), 2u);
  sup->on_focus(app);
  EXPECT_EQ(server.requests_to("/api/v1/me").size(), 2u);
}

// Signed out and in as someone else: the previous account's picture and colour go at once, and
// the new account's are loaded by the sign-in.
TEST_F(Profile, AnotherAccountsPictureIsNotShown) {
  set_user("ann-key", "orange");
  begin();
  ASSERT_EQ(sup->snapshot().avatar, picture_of("ann", "ann-key"));
  invoke("sign_out");
  auto bob = server.add_account("bob", "pw");
  (void)bob;
  invoke("sign_in", form(server.url(), "bob", "pw"));
  ASSERT_TRUE(last.ok) << last.text;
  auto snap = nlohmann::json::parse(last.text);
  EXPECT_TRUE(snap["avatar"].is_null());
  EXPECT_TRUE(snap["accent"].is_null());

  auto b = *server.account("bob");
  b.avatar = "bob-key";
  b.accent = "green";
  server.set_account(b);
  invoke("sign_out");
  invoke("sign_in", form(server.url(), "bob", "pw"));
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_EQ(sup->snapshot().avatar, picture_of("bob", "bob-key")) << "every sign-in refreshes the profile";
  EXPECT_EQ(sup->snapshot().accent, "green");
}

}  // namespace
}  // namespace vesk
