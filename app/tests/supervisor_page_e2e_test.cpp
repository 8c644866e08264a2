// The real program with its real settings page, driven as a user would through the page itself:
// the test runs script in the page (the test builds' page hook) to fill its forms and press its
// buttons, and looks at what the program did on the fake server, in the keyring and on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "config.hpp"
#include "secret.hpp"
#include "support/real_app.hpp"

namespace vesk {
namespace {

using test::read_file;

// Helpers every script starts with: a button by its text, whether it is idle, a field given a value
// as typing would.
constexpr std::string_view kHelpers = R"js(
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const press = (text) => { const b = button(text); if (!b) throw new Error('no button ' + text); b.click(); return true; };
// a busy button stays enabled (it keeps the keyboard focus) and says aria-busy
const idle = (text) => { const b = button(text); return !!b && !b.disabled && b.getAttribute('aria-busy') !== 'true'; };
const type = (selector, value) => {
  const field = document.querySelector(selector);
  if (!field) throw new Error('no field ' + selector);
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
)js";

struct PageApp : test::RealApp {
  void SetUp() override {
    if (!page_hook_built()) GTEST_SKIP() << "this build has no page hook (a release build)";
  }

  nlohmann::json run(std::string_view script) { return eval(std::string(kHelpers) + std::string(script)); }
  bool run_until(std::string_view script) { return eval_until(std::string(kHelpers) + std::string(script)); }
};

TEST_F(PageApp, TheHookRunsScriptInThePage) {
  start();
  ASSERT_TRUE(page_ready());
  EXPECT_EQ(eval("return 6 * 7"), 42);
  EXPECT_EQ(eval("return 'text'"), "text");
  EXPECT_EQ(eval("return { a: [1, null], b: true }"), (nlohmann::json{{"a", {1, nullptr}}, {"b", true}}));
  EXPECT_EQ(eval("document.title"), nullptr);  // returns nothing
  EXPECT_EQ(eval("return await new Promise((done) => done('later'))"), "later");
  // The page's own bridge answers (a snapshot while signed out).
  nlohmann::json snapshot =
      eval("return await window.webkit.messageHandlers.vesk.postMessage({cmd: 'snapshot', args: {}})");
  EXPECT_EQ(snapshot.value("signedIn", true), false) << snapshot.dump();
  EXPECT_EQ(invoke("snapshot").value("signedIn", true), false);
  std::string error;
  EXPECT_FALSE(try_eval("throw new Error('on purpose')", error));
  EXPECT_NE(error.find("on purpose"), std::string::npos) << error;
  EXPECT_FALSE(try_eval(
      "return await window.webkit.messageHandlers.vesk.postMessage({cmd: 'no_such', args: {}})", error));
  EXPECT_NE(error.find("no_such"), std::string::npos) << error;
  // The program goes on answering after errors.
  EXPECT_EQ(eval("return 1"), 1);
}

// Sign in through the form with a second factor, add a folder, see its file on the server, sign
// out: the form again, and the keyring's item gone.
TEST_F(PageApp, SignInAddAFolderSyncAndSignOut) {
  server.add_account("bob", "bob's password", "246810");
  std::filesystem::path mine = dir.path("Mine");
  std::filesystem::create_directories(mine);
  std::ofstream(mine / "hello.txt") << "hello from here";
  start();
  ASSERT_TRUE(run_until("return !!document.querySelector('#server')"));

  // The first answer asks for the code; the form then shows its field.
  run("type('#server', " + nlohmann::json(server.url()).dump() +
      "); type('#username', 'bob');"
      "type('#password', \"bob's password\"); type('#computer', 'page test computer');");
  ASSERT_TRUE(run_until("return !!button('Sign in') && idle('Sign in')"));
  run("press('Sign in')");
  ASSERT_TRUE(run_until("return !!document.querySelector('#code')"));
  // A wrong code: the page says so and empties the field.
  run("type('#code', '111111')");
  ASSERT_TRUE(run_until("return document.querySelector('#code').value === '111111' && idle('Sign in')"));
  run("press('Sign in')");
  ASSERT_TRUE(
      run_until("const note = document.querySelector('[role=alert]');"
                "return !!note && note.textContent.startsWith('That code is wrong') && "
                "document.querySelector('#code').value === ''"));
  EXPECT_FALSE(secret::load_token(server.url(), "bob")) << "nothing is kept before the sign-in holds";
  run("type('#code', '246810')");
  ASSERT_TRUE(run_until("return document.querySelector('#code').value === '246810' && idle('Sign in')"));
  run("press('Sign in')");
  ASSERT_TRUE(run_until("return !!document.querySelector('nav.sidebar')"));

  auto config = AgentConfig::load(state());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->username, "bob");
  EXPECT_EQ(config->device_name, "page test computer");
  auto token = secret::load_token(server.url(), "bob");
  ASSERT_TRUE(token);
  EXPECT_TRUE(server.token_valid(*token));
  for (const auto& file : {state() / "config.json", log_file()}) {
    EXPECT_EQ(read_file(file).find(*token), std::string::npos) << file;
    EXPECT_EQ(read_file(file).find("bob's password"), std::string::npos) << file;
  }

  // The folder, typed in the form (no chooser), into a new server folder.
  run("press('Folders')");
  ASSERT_TRUE(run_until("return !!button('Add folder')"));
  run("press('Add folder')");
  ASSERT_TRUE(run_until("return !!document.querySelector('#local-folder')"));
  // The server-folder browser: a modal dialog that holds the focus and gives it back.
  run("button('Browse\u2026').focus(); press('Browse\u2026')");
  ASSERT_TRUE(
      run_until("const d = document.querySelector('dialog');"
                "return !!d && d.matches(':modal') && d.contains(document.activeElement)"));
  run("[...document.querySelectorAll('dialog button')].find((b) => b.textContent.trim() === "
      "'Cancel').click()");
  ASSERT_TRUE(run_until(
      "return !document.querySelector('dialog') && document.activeElement === button('Browse\u2026')"));
  run("type('#local-folder', " + nlohmann::json(mine.native()).dump() + "); type('#remote-folder', '/Mine')");
  ASSERT_TRUE(run_until("return !!button('Start syncing') && !button('Start syncing').disabled"));
  run("press('Start syncing')");
  ASSERT_TRUE(
      run_until("return !document.querySelector('#local-folder') && "
                "document.querySelectorAll('[data-test=folder-card]').length === 1"));
  EXPECT_TRUE(until([&] {
    auto e = server.store().stat("/Mine/hello.txt");
    return e && server.store().content(e->id) == "hello from here";
  })) << "the folder's file never reached the server; the log:\n"
      << read_file(log_file());
  config = AgentConfig::load(state());
  ASSERT_TRUE(config);
  ASSERT_EQ(config->pairs.size(), 1u);
  EXPECT_EQ(config->pairs[0].local_path, mine);
  EXPECT_EQ(config->pairs[0].remote_path, "/Mine");

  // Sign out asks first.
  run("press('Settings')");
  ASSERT_TRUE(run_until("return !!button('Sign out\u2026')"));
  run("press('Sign out\u2026')");
  ASSERT_TRUE(run_until("return !!button('Sign out')"));
  run("press('Sign out')");
  ASSERT_TRUE(
      run_until("return !!document.querySelector('.signin-form') && !document.querySelector('nav.sidebar')"));
  EXPECT_FALSE(secret::load_token(server.url(), "bob"));
  EXPECT_FALSE(server.token_valid(*token));
  EXPECT_EQ(invoke("snapshot").value("signedIn", true), false);
  // The folder stays set up for the next sign-in.
  config = AgentConfig::load(state());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pairs.size(), 1u);
}

}  // namespace
}  // namespace vesk
