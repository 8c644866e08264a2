// The command dispatcher and the seven commands that answer at once.
#include <gtest/gtest.h>

#include "commands.hpp"
#include "supervisor_support.hpp"

namespace vesk {
namespace {

using testing::Answer;
using testing::SupervisorFixture;

// Gives each test an invoke that goes through the real dispatcher with the fixture's recording app
// and supervisor, and leaves the answer in last. A test must call make() first, because invoke
// dereferences sup.
struct Commands : SupervisorFixture {
  // Holds only the latest answer: JSON text such as "false" or "null" on success, the plain
  // message on failure.
  Answer last;
  // Runs one invocation; false when the handler didn't take the name.
  bool invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // Cleared first, so that the previous command's answer can't pass for this one's when the
    // resolver isn't called.
    last = {};
    // The tests read last as soon as invoke returns, so this suits only commands that answer
    // before invoke_handler comes back.
    Resolver r([this](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
    return commands::invoke_handler(app, *sup, name, args, r);
  }
};

TEST(CommandNames, ExactlyTheTwentyThree) {
  const std::vector<std::string> names = {
      "snapshot",     "sign_in",       "sign_out",      "add_pair",        "remove_pair",    "update_pair",
      "reconnect_pair", "resolve_deletes", "pick_local_folder", "set_paused", "set_order",    "set_accent",
      "sync_now",     "list_remote",   "check_update",  "install_update",  "open_local",     "open_web",
      "open_external", "open_logs",    "get_autostart", "set_autostart",   "retry_start"};
  EXPECT_EQ(names.size(), 23u);
  for (const auto& n : names) EXPECT_TRUE(commands::known(n)) << n;
  // Near misses of real names: a capital, a trailing space or a hyphen for the underscore is
  // enough to make a name unknown.
  for (const auto* n : {"Snapshot", "snapshot ", "", "shell:open", "sign-in"}) EXPECT_FALSE(commands::known(n)) << n;
}

TEST(CommandArgs, Reading) {
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;  // empty: read
  };
  // Null counts as absent only where the key is optional: update_pair takes a null paused,
  // set_paused refuses it as a wrong type. An absent required key has a message of its own,
  // without the key's value. The last row shows that a command without arguments accepts null in
  // place of an object.
  const std::vector<Case> cases = {
      {"sign_in", {{"server", "s"}, {"username", "u"}, {"password", "p"}, {"deviceName", "d"}}, ""},
      {"sign_in", {{"server", "s"}, {"username", "u"}, {"password", "p"}, {"deviceName", "d"}, {"code", nullptr}}, ""},
      {"sign_in", {{"server", "s"}, {"username", "u"}, {"deviceName", "d"}},
       "command sign_in missing required key password"},
      {"sign_in", {{"server", 5}, {"username", "u"}, {"password", "p"}, {"deviceName", "d"}},
       "invalid args `server` for command `sign_in`: invalid type: integer `5`, expected a string"},
      {"update_pair", {{"id", "x"}, {"mode", nullptr}, {"paused", nullptr}}, ""},
      {"update_pair", {{"id", "x"}}, ""},
      {"update_pair", {{"id", "x"}, {"mode", "sideways"}},
       "invalid args `mode` for command `update_pair`: unknown variant `sideways`, expected `two-way` or `backup`"},
      {"set_paused", {{"paused", "yes"}},
       "invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean"},
      {"set_paused", {{"paused", nullptr}},
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"set_paused", nlohmann::json::object(), "command set_paused missing required key paused"},
      {"set_order", {{"order", "newest"}}, ""},
      {"add_pair", {{"local", "/l"}, {"remote", "/r"}, {"mode", "backup"}, {"firstSync", "eventually"}},
       "invalid args `firstSync` for command `add_pair`: unknown variant `eventually`, expected one of `merge`, "
       "`computer-wins`, `server-wins`"},
      {"open_local", {{"pair", "p"}}, "command open_local missing required key rel"},
      {"snapshot", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = commands::read_args(c.command, c.args);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so r.error() isn't asked
      // of a successful read.
      EXPECT_TRUE(r) << c.command << " " << c.args.dump() << ": " << r.error().display();
    } else {
      // An assertion rather than an expectation, because the next line needs r to hold an error.
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  auto r = commands::read_args("update_pair", {{"id", "x"}, {"mode", "backup"}, {"paused", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opt_mode("mode"), Mode::Backup);
  EXPECT_EQ(r->opt_flag("paused"), true);
  // Here mode is absent and paused is null; both accessors must report the two alike, as not
  // given.
  r = commands::read_args("update_pair", {{"id", "x"}, {"paused", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->opt_mode("mode"));
  EXPECT_FALSE(r->opt_flag("paused"));
}

TEST_F(Commands, Dispatch) {
  make();
  // A name the dispatcher doesn't know is reported by the return value, not through the resolver.
  EXPECT_FALSE(invoke("Snapshot"));
  // Every command has its body now: the last two to land were the update commands.
  ASSERT_TRUE(invoke("check_update"));
  EXPECT_TRUE(last.ok);

  ASSERT_TRUE(invoke("snapshot"));
  ASSERT_TRUE(last.ok);
  // No config has been stored, so the snapshot describes a signed-out supervisor.
  EXPECT_EQ(nlohmann::json::parse(last.text)["signedIn"], false);

  // Unreadable arguments don't make the name unknown: the handler still returns true and the
  // failure arrives as the answer.
  ASSERT_TRUE(invoke("set_autostart", {{"enabled", "yes"}}));
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.text, "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a "
                       "boolean");

  // Registers a body under a known name and checks that the dispatcher runs it. The JSON null it
  // returns is answered as the text "null", which is how commands without a result succeed.
  commands::register_body("sync_now", [](AppHandle&, Supervisor& s, const CommandArgs&) -> Result<nlohmann::ordered_json> {
    s.send_command(Command{Command::SyncNow{}});
    return nlohmann::ordered_json(nullptr);
  });
  ASSERT_TRUE(invoke("sync_now"));
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.text, "null");
}

TEST_F(Commands, Autostart) {
  make();
  ASSERT_TRUE(invoke("get_autostart"));
  EXPECT_EQ(last.text, "false");
  // Setting answers with the resulting state, so "true" here is the new value and not a mark of
  // success.
  ASSERT_TRUE(invoke("set_autostart", {{"enabled", true}}));
  EXPECT_EQ(last.text, "true");
  EXPECT_TRUE(app.autostart);
  ASSERT_TRUE(invoke("set_autostart", {{"enabled", false}}));
  EXPECT_EQ(last.text, "false");
}

TEST_F(Commands, OpenExternalAndLogs) {
  make();
  struct Case {
    std::string url;
    bool opens;
  };
  for (const auto& c : std::vector<Case>{{"https://example.com/a", true},
                                         {"http://", true},
                                         {"HTTPS://example.com", false},
                                         {"mailto:ann@example.com", false},
                                         {"file:///etc/passwd", false}}) {
    // Emptied for each row, so that the size check below counts this row's link alone.
    app.urls.clear();
    ASSERT_TRUE(invoke("open_external", {{"url", c.url}}));
    EXPECT_EQ(last.ok, c.opens) << c.url;
    if (!c.opens) {
      EXPECT_EQ(last.text, "only web links can be opened");
    }
    EXPECT_EQ(app.urls.size(), c.opens ? 1u : 0u) << c.url;
  }
  // A failure to open comes back as the command's own error text. It is cleared again below
  // because open_logs has to succeed.
  app.open_fails = "no browser";
  ASSERT_TRUE(invoke("open_external", {{"url", "https://example.com"}}));
  EXPECT_EQ(last.text, "no browser");
  app.open_fails.reset();
  ASSERT_TRUE(invoke("open_logs"));
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(app.paths, std::vector<std::string>{state_dir().native()});
}

TEST_F(Commands, OpenLocal) {
  make();
  // Asked before any config is stored: the answer is about signing in, not about the unknown pair.
  ASSERT_TRUE(invoke("open_local", {{"pair", "p"}, {"rel", ""}}));
  EXPECT_EQ(last.text, "not signed in");

  auto root = dir.path("Docs");
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "f.txt") << "x";
  // This file really exists beside the synced folder, so the rows that climb to it are refused for
  // their path and not because nothing is there.
  std::ofstream(dir.path("outside.txt")) << "x";
  // The lock is a temporary that ends with this statement, so it isn't held while the commands
  // below run.
  sup->lock()->config = config({pair("p", root, "/Docs")});

  struct Case {
    std::string rel;
    std::string opened;    // the folder opened
    std::string revealed;  // the item revealed
    std::string error;
  };
  // An empty rel opens the folder itself; anything else is revealed in its parent. Empty
  // components are dropped, so "//sub//f.txt/" becomes sub/f.txt and "/" becomes the root, which
  // is then revealed rather than opened. A "." or ".." component is refused even where, as in
  // "./sub", the result would stay inside. The row with a NUL passes its length, 10, because the
  // literal would otherwise end after "sub/f".
  const std::vector<Case> cases = {
      {"", root.native(), "", ""},
      {"sub/f.txt", "", (root / "sub" / "f.txt").native(), ""},
      {"//sub//f.txt/", "", (root / "sub" / "f.txt").native(), ""},
      {"/", "", root.native(), ""},
      {"sub/missing.txt", "", "", "No such file or directory"},
      {"../outside.txt", "", "", "that isn't inside a synced folder"},
      {"sub/../../outside.txt", "", "", "that isn't inside a synced folder"},
      {"./sub", "", "", "that isn't inside a synced folder"},
      {std::string("sub/f\0.txt", 10), "", "", "that isn't inside a synced folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    app.paths.clear();
    app.revealed.clear();
    ASSERT_TRUE(invoke("open_local", {{"pair", "p"}, {"rel", c.rel}}));
    EXPECT_EQ(last.ok, c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(last.text, c.error);
    }
    // At most one of the two lists gets an entry: a folder opened, an item revealed, or neither on
    // an error.
    EXPECT_EQ(app.paths, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    EXPECT_EQ(app.revealed, c.revealed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.revealed});
  }
  ASSERT_TRUE(invoke("open_local", {{"pair", "gone"}, {"rel", ""}}));
  EXPECT_EQ(last.text, "that folder isn't synced any more");
}

TEST(WebAddress, Routes) {
  struct Case {
    std::string server;
    std::string route;
    std::string address;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://vesk.example", "/", "https://vesk.example/"},
      {"https://vesk.example", "/conflicts", "https://vesk.example/conflicts"},
      {"http://127.0.0.1:8080", "/computers", "http://127.0.0.1:8080/computers"},
      {"https://vesk.example/base", "/x", "https://vesk.example/base/x"},
      {"https://vesk.example", "@evil.example/x", ""},
      {"https://vesk.example", "//evil.example/x", ""},
      {"https://vesk.example", ".evil.example/", ""},
      {"https://vesk.example", ":1234/", ""},
      {"https://vesk.example", "", ""},
      {"http://127.0.0.1:8080", "evil", ""},
  };
  for (const auto& c : cases) {
    auto a = commands::web_address(c.server, c.route);
    if (c.address.empty()) {
      EXPECT_FALSE(a) << c.route;
    } else {
      ASSERT_TRUE(a) << c.route;
      EXPECT_EQ(*a, c.address);
    }
  }
}

// Unlike open_external, this command answers null whatever happens; a refused route or a failed
// open shows only in the log.
TEST_F(Commands, OpenWeb) {
  make();
  ASSERT_TRUE(invoke("open_web", {{"route", "/"}}));
  EXPECT_EQ(last.text, "null");
  EXPECT_TRUE(app.urls.empty()) << "signed out: nothing opens";

  // A config without pairs is enough to count as signed in here; its server address is the test
  // server's.
  sup->lock()->config = config();
  ASSERT_TRUE(invoke("open_web", {{"route", "/conflicts"}}));
  EXPECT_EQ(last.text, "null");
  EXPECT_EQ(app.urls, std::vector<std::string>{server.url() + "/conflicts"});

  app.urls.clear();
  ASSERT_TRUE(invoke("open_web", {{"route", "@evil.example/x"}}));
  EXPECT_EQ(last.text, "null");
  EXPECT_TRUE(app.urls.empty());
  EXPECT_TRUE(logs.has("WARN open @evil.example/x: that address leaves the server"));

  app.open_fails = "no browser";
  ASSERT_TRUE(invoke("open_web", {{"route", "/"}}));
  EXPECT_EQ(last.text, "null");
  EXPECT_TRUE(logs.has("WARN open /: no browser"));
}

}  // namespace
}  // namespace vesk
