// Sign-in and sign-out against the fake server, with the device token in a real keyring: the
// typed address, the login's body and errors, the second factor, the same account and another
// one, a sign-in that fails half-way, sign-out, and the secrets kept out of every file.
#include <gtest/gtest.h>
// The session path for the keyring daemon's unlock call is in the unstable part of the API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "account.hpp"
#include "state.hpp"
#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

using testing::AccountFixture;
using testing::eventually;
using testing::file_bytes;

TEST(ServerAddress, Typed) {
  struct Case {
    std::string typed;
    std::string address;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"  vesk.example.com/// ", "https://vesk.example.com"},
      {"http://10.0.0.2:8080/", "http://10.0.0.2:8080"},
      {"https://vesk.example", "https://vesk.example"},
      {"HTTPS://vesk.example", "https://HTTPS://vesk.example"},
      {"\u00a0vesk.example\u2003", "https://vesk.example"},
      {"///", ""},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = supervisor::server_address(c.typed);
    if (c.address.empty()) {
      ASSERT_FALSE(a) << c.typed;
      EXPECT_EQ(a.error().display(), "Enter your Vesk server's address");
    } else {
      ASSERT_TRUE(a) << c.typed;
      EXPECT_EQ(*a, c.address);
    }
  }
}

TEST(LoginError, Cases) {
  struct Case {
    Error error;
    std::string shown;
  };
  const std::string addr = "https://vesk.example";
  const std::vector<Case> cases = {
      {Error::network("connection refused"),
       "Can't reach https://vesk.example. Check the address and your connection."},
      {Error::io(5), "Can't reach https://vesk.example. Check the address and your connection."},
      {Error::http(401, "invalid_code", "bad code"),
       "That code is wrong. Use the newest code from your app, or a recovery code."},
      {Error::http(400, "invalid_code", "bad code"),
       "That code is wrong. Use the newest code from your app, or a recovery code."},
      {Error::http(403, "two_factor_required", "code please"),
       "two_factor_required: Enter the code from your authenticator app"},
      {Error::http(401, "invalid_credentials", "nope"), "Wrong username or password"},
      {Error::http(500, "error", "the disk is full"), "the disk is full"},
      {Error::http(429, "error", "HTTP 429"), "HTTP 429"},
  };
  for (const auto& c : cases) EXPECT_EQ(supervisor::login_error(c.error, addr).display(), c.shown);
}

// Locks the keyring's default collection (the user's keyring locked with the screen); unlocks it
// again through the daemon's master-password call, since the test's bus has no prompter.
class LockedKeyring {
 public:
  LockedKeyring() {
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_NE(service_, nullptr) << (error ? error->message : "");
    collection_ = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_NONE, nullptr, &error);
    EXPECT_NE(collection_, nullptr) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection_);
    secret_service_lock_sync(service_, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    EXPECT_EQ(error, nullptr) << error->message;
  }
  ~LockedKeyring() {
    const char password[] = "test-password";
    SecretValue* secret = secret_value_new(password, sizeof password - 1, "text/plain");
    GVariant* value = g_variant_ref_sink(secret_service_encode_dbus_secret(service_, secret));
    secret_value_unref(secret);
    GError* error = nullptr;
    GVariant* r = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(service_),
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_)), value),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    if (r != nullptr) g_variant_unref(r);
    g_variant_unref(value);
    g_object_unref(collection_);
    g_object_unref(service_);
  }

 private:
  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
};

struct SignInTest : AccountFixture {
  nlohmann::json login_body() {
    auto logged = server.requests_to("/api/v1/auth/login");
    EXPECT_FALSE(logged.empty());
    return logged.empty() ? nlohmann::json() : nlohmann::json::parse(logged.back().body);
  }
};

// The login request as the form's fields make it: keys in byte order, trimmed where the form is.
TEST_F(SignInTest, TheLoginBody) {
  server.add_account("bob", " pass word ", "123456");
  start();
  struct Case {
    nlohmann::json form;
    std::string body;  // the request's body, byte for byte
  };
  const std::vector<Case> cases = {
      {{{"server", "  " + server.url() + "// "},
        {"username", " bob "},
        {"password", " pass word "},
        {"deviceName", "  desk  "},
        {"code", " 123456 "}},
       R"({"client":"device","code":"123456","deviceName":"desk","password":" pass word ","username":"bob"})"},
      {{{"server", server.url()},
        {"username", "bob"},
        {"password", " pass word "},
        {"deviceName", " "},
        {"code", "   "}},
       R"({"client":"device","deviceName":")" + config::computer_name() + R"(","password":" pass word ","username":"bob"})"},
      {{{"server", server.url()},
        {"username", "bob"},
        {"password", "x"},
        {"deviceName", "d"},
        {"code", nullptr}},
       R"({"client":"device","deviceName":"d","password":"x","username":"bob"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.clear_requests();
    invoke("sign_in", c.form);
    auto logged = server.requests_to("/api/v1/auth/login");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].body, c.body);
    EXPECT_FALSE(logged[0].header("Authorization")) << "a sign-in sends no token";
  }
  // The blank device name is stored as the computer's name.
  EXPECT_EQ(AgentConfig::load(state_dir())->device_name, "desk");
}

// What the page shows for each refusal; none of them touches the engine or the files.
TEST_F(SignInTest, Refusals) {
  save(config());
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  ASSERT_TRUE(sup->lock()->engine);
  const auto before = config_bytes();
  const std::string login = "/api/v1/auth/login";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    nlohmann::json form;
    std::string shown;
  };
  const std::string reach = "Can't reach " + server.url() + ". Check the address and your connection.";
  const std::vector<Case> cases = {
      {"empty address", [] {}, form(" // "), "Enter your Vesk server's address"},
      {"wrong password", [] {}, form(server.url(), "ann", "wrong"), "Wrong username or password"},
      {"invalid code on 401",
       [&] { server.inject("POST", login, fake::Fault::error(401, "invalid_code", "no")); },
       form(server.url()), "That code is wrong. Use the newest code from your app, or a recovery code."},
      {"code asked with 403",
       [&] { server.inject("POST", login, fake::Fault::error(403, "two_factor_required", "code")); },
       form(server.url()), "two_factor_required: Enter the code from your authenticator app"},
      {"server error",
       [&] { server.inject("POST", login, fake::Fault::error(500, "boom", "the disk is full")); },
       form(server.url()), "the disk is full"},
      {"200 that isn't JSON", [&] { server.inject("POST", login, fake::Fault::malformed("<html>")); },
       form(server.url()), reach},
      {"no token",
       [&] {
         server.inject("POST", login, fake::Fault::respond(200, R"({"user":{"id":1,"username":"ann"}})"));
       },
       form(server.url()), "the server didn't return a device token (is it up to date?)"},
      // Stored, it would go into every request's header; a line break would split the request.
      {"a token with a line break",
       [&] {
         server.inject("POST", login,
                       fake::Fault::respond(
                           200, R"({"user":{"id":1,"username":"ann"},"token":"t1\r\nX-Admin: yes"})"));
       },
       form(server.url()), "the server returned a device token that can't be used"},
      {"a token with a control character",
       [&] {
         server.inject("POST", login,
                       fake::Fault::respond(200, R"({"user":{"id":1,"username":"ann"},"token":"t1\u0001"})"));
       },
       form(server.url()), "the server returned a device token that can't be used"},
      {"an empty token",
       [&] { server.inject("POST", login, fake::Fault::respond(200, R"({"user":{"id":1,"username":"ann"},"token":""})")); },
       form(server.url()), "the server returned a device token that can't be used"},
      {"no https server there", [] {}, form(server.url().substr(7)),
       "Can't reach https://" + server.url().substr(7) + ". Check the address and your connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    invoke("sign_in", c.form);
    EXPECT_FALSE(last.ok);
    EXPECT_EQ(last.text, c.shown);
    server.clear_faults();
    EXPECT_EQ(sup->lock()->generation, 1u) << "the engine is left alone";
    EXPECT_TRUE(sup->lock()->engine);
    EXPECT_EQ(config_bytes(), before);
    EXPECT_EQ(secret::load_token(server.url(), "ann"), keychain);
  }
}

// An engine that can't start after the account is stored publishes nothing: the form stays with
// the error, and no signed-in snapshot reaches the page first.
TEST_F(SignInTest, AnEngineThatCantStartKeepsTheForm) {
  save(config());
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  ASSERT_TRUE(sup->lock()->engine);
  // The same account signs in again (its files stay), and its state database can't open.
  std::filesystem::remove(state_dir() / "state.db");
  std::filesystem::create_directories(state_dir() / "state.db");
  const auto published = app.payloads("snapshot").size();
  invoke("sign_in", form(server.url(), "ann", "secret"));
  EXPECT_FALSE(last.ok);
  EXPECT_NE(last.text.find("opening the state database"), std::string::npos) << last.text;
  // The engine already running may publish its own status meanwhile (it has one); a snapshot
  // without a status would show the account signed in before its engine ran.
  const auto sent = app.payloads("snapshot");
  for (std::size_t i = published; i < sent.size(); ++i)
    EXPECT_FALSE(sent[i]["status"].is_null()) << "a snapshot went out before the error: " << sent[i].dump();
  EXPECT_FALSE(sup->lock()->engine);
}

TEST_F(SignInTest, SecondFactor) {
  server.add_account("cat", "pw", "424242");
  start();
  invoke("sign_in", form(server.url(), "cat", "pw"));
  EXPECT_EQ(last.text, "two_factor_required: Enter the code from your authenticator app");
  auto with_code = form(server.url(), "cat", "pw");
  with_code["code"] = "111111";
  invoke("sign_in", with_code);
  EXPECT_EQ(last.text, "That code is wrong. Use the newest code from your app, or a recovery code.");
  with_code["code"] = " 424242";
  invoke("sign_in", with_code);
  ASSERT_TRUE(last.ok) << last.text;
  auto snap = nlohmann::json::parse(last.text);
  EXPECT_EQ(snap["signedIn"], true);
  EXPECT_EQ(snap["username"], "cat");
  EXPECT_TRUE(sup->lock()->engine);
  EXPECT_TRUE(app.autostart) << "the first sign-in turns on start at login";
  auto token = secret::load_token(server.url(), "cat");
  ASSERT_TRUE(token);
  EXPECT_TRUE(server.token_valid(*token));
  EXPECT_EQ(sup->credentials()->second, *token);
}

// The same account again keeps its pairs, device id and rows; another account starts afresh
// without the previous one's state files.
TEST_F(SignInTest, SameAccountKeepsItsStateAnotherStartsAfresh) {
  auto docs = dir.path("Docs");
  std::filesystem::create_directories(docs);
  std::ofstream(docs / "keep.txt") << "mine";
  save(config({pair("p1", docs, "/Docs")}));
  put_marker();
  std::ofstream(state_dir() / "status.json") << "{}";
  start();  // no token in the keyring: signed out with a configuration
  ASSERT_FALSE(sup->signed_in());

  // The server spells the name "ann"; the form's "ANN" is stored as the server spells it.
  server.inject("POST", "/api/v1/auth/login",
                fake::Fault::respond(200, nlohmann::json({{"user", {{"id", 1}, {"username", "ann"}}},
                                                          {"token", server.issue_token("ann")}})
                                              .dump()));
  invoke("sign_in", form(server.url(), "ANN", "secret", "new name"));
  ASSERT_TRUE(last.ok) << last.text;
  auto c = AgentConfig::load(state_dir());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_id, "0123456789abcdef");
  EXPECT_EQ(c->device_name, "new name");
  ASSERT_EQ(c->pairs.size(), 1u);
  EXPECT_EQ(c->username, "ann");
  EXPECT_TRUE(has_marker());
  EXPECT_FALSE(app.autostart) << "start at login is only turned on by a first sign-in";

  server.add_account("bob", "pw");
  invoke("sign_in", form(server.url(), "bob", "pw"));
  ASSERT_TRUE(last.ok) << last.text;
  c = AgentConfig::load(state_dir());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "bob");
  EXPECT_TRUE(c->pairs.empty());
  EXPECT_NE(c->device_id, "0123456789abcdef");
  EXPECT_EQ(c->device_id.size(), 16u);
  EXPECT_FALSE(has_marker()) << "another account's rows are gone";
  for (auto name : supervisor::kStateFiles)
    EXPECT_FALSE(std::filesystem::exists(state_dir() / (std::string(name) + ".previous"))) << name;
  EXPECT_EQ(file_bytes(docs / "keep.txt"), "mine") << "the user's files are never touched";
  EXPECT_EQ(secret::load_token(server.url(), "ann"), std::nullopt) << "one token at a time";
  EXPECT_TRUE(secret::load_token(server.url(), "bob"));
}

// A sign-in that fails after the old engine stopped takes nothing of the new account: config.json,
// the keyring item and the state files are as before, and the old engine runs again.
TEST_F(SignInTest, AFailureHalfWayLeavesThePreviousAccountWhole) {
  server.add_account("bob", "pw");
  save(config({pair("p1", dir.path("Docs"), "/Docs")}));
  put_marker();
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  struct Case {
    std::string name;
    std::function<void(SupervisorOptions&)> arrange;
    std::string shown_start;
    bool lock_keyring = false;  // the real keyring refuses: its collection is locked
  };
  const std::vector<Case> cases = {
      {"the keyring refuses",
       [](SupervisorOptions& o) {
         o.store_token = [](const std::string&, const AgentConfig&) -> Result<void> {
           return fail(Error::other("the collection is locked"));
         };
       },
       "Couldn't save the sign-in in your keyring: it is locked or missing. (the collection is locked)"},
      {"the keyring is locked", [](SupervisorOptions&) {},
       "Couldn't save the sign-in in your keyring: it is locked or missing. (", true},
      {"config.json can't be written",
       [&](SupervisorOptions&) {
         std::filesystem::create_directories(state_dir() / "config.json.tmp" / "x");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = keyring_options();
    c.arrange(o);
    start(std::move(o));
    ASSERT_TRUE(sup->signed_in());
    const auto before = config_bytes();
    const auto generation = sup->lock()->generation;
    for (const auto& f : {"bob", "ann"}) {
      {
        std::optional<LockedKeyring> locked;
        if (c.lock_keyring) locked.emplace();
        invoke("sign_in", form(server.url(), f, f == std::string("bob") ? "pw" : "secret"));
      }
      EXPECT_FALSE(last.ok) << f;
      EXPECT_TRUE(last.text.starts_with(c.shown_start)) << last.text;
      EXPECT_EQ(config_bytes(), before);
      EXPECT_EQ(secret::load_token(server.url(), "ann"), keychain);
      EXPECT_EQ(secret::load_token(server.url(), "bob"), std::nullopt);
      EXPECT_TRUE(has_marker());
      for (auto name : supervisor::kStateFiles)
        EXPECT_FALSE(std::filesystem::exists(state_dir() / (std::string(name) + ".previous"))) << name;
      EXPECT_EQ(sup->credentials()->second, *keychain);
      EXPECT_TRUE(sup->lock()->engine) << "the previous account's engine runs again";
      EXPECT_GT(sup->lock()->generation, generation);
      auto shown = app.payloads("snapshot");
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back()["username"], "ann");
    }
    std::filesystem::remove_all(state_dir() / "config.json.tmp");
    sup.reset();
  }
}

TEST_F(SignInTest, SignOut) {
  save(config());
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  const auto before = config_bytes();
  server.clear_requests();
  invoke("sign_out");
  ASSERT_TRUE(last.ok);
  auto snap = nlohmann::json::parse(last.text);
  EXPECT_EQ(snap["signedIn"], false);
  EXPECT_TRUE(snap["status"].is_null());
  auto logouts = server.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("Authorization"), "Bearer " + *keychain);
  EXPECT_FALSE(server.token_valid(*keychain));
  EXPECT_EQ(secret::load_token(server.url(), "ann"), std::nullopt);
  EXPECT_EQ(config_bytes(), before);
  EXPECT_FALSE(sup->lock()->engine);

  server.clear_requests();
  invoke("sign_out");
  EXPECT_TRUE(last.ok);
  EXPECT_TRUE(server.requests().empty()) << "signed out already: nothing is sent";

  // A refused logout is only a warning.
  ASSERT_TRUE(secret::store_token(server.issue_token("ann"), server.url(), "ann"));
  start();
  server.inject("POST", "/api/v1/auth/logout", fake::Fault::error(500, "boom", "down"));
  invoke("sign_out");
  EXPECT_TRUE(last.ok);
  EXPECT_TRUE(logs.has("WARN couldn't revoke the token on the server: down"));
}

// With the real engine: the password and the token reach no log line, no status.json and no
// config.json.
TEST_F(SignInTest, SecretsStayOutOfFilesAndLogs) {
  real_engine = true;
  const std::string password = "pw-7f3a9c";
  server.add_account("dan", password);
  start();
  invoke("sign_in", form(server.url(), "dan", password));
  ASSERT_TRUE(last.ok) << last.text;
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(state_dir() / "status.json"); }, "status.json"));
  auto token = secret::load_token(server.url(), "dan");
  ASSERT_TRUE(token);
  invoke("sign_out");
  for (const auto& f : {"config.json", "status.json"}) {
    auto bytes = file_bytes(state_dir() / f).value_or("");
    EXPECT_EQ(bytes.find(password), std::string::npos) << f;
    EXPECT_EQ(bytes.find(*token), std::string::npos) << f;
  }
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(*token), std::string::npos) << line;
  }
}

// wipe_state, sign-out and removing a pair never touch a synced folder.
TEST_F(SignInTest, UsersFilesOutliveWipeSignOutAndRemoval) {
  auto docs = dir.path("Docs");
  std::filesystem::create_directories(docs / "sub");
  std::ofstream(docs / "sub" / "f.txt") << "mine";
  save(config({pair("p1", docs, "/Docs")}));
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  for (auto name : supervisor::kStateFiles) std::ofstream(state_dir() / name) << "x";
  std::ofstream(state_dir() / "app.log") << "log";
  invoke("remove_pair", {{"id", "p1"}});
  ASSERT_TRUE(last.ok) << last.text;
  invoke("sign_out");
  sup->wipe_state();
  sup->wipe_state();  // missing files are no error
  for (auto name : supervisor::kStateFiles) EXPECT_FALSE(std::filesystem::exists(state_dir() / name));
  EXPECT_TRUE(std::filesystem::exists(state_dir() / "config.json"));
  EXPECT_EQ(file_bytes(state_dir() / "app.log"), "log");
  EXPECT_EQ(file_bytes(docs / "sub" / "f.txt"), "mine");
}

}  // namespace
}  // namespace vesk
