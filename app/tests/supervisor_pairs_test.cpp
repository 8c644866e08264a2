// The folder-pair commands over real temporary folders: the server folder's text, the overlap
// tests, add_pair's checks (links and ".." included), the other edits, and what a failure leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folders.hpp"
#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

using testing::AccountFixture;
using testing::eventually;
using testing::file_bytes;

// Each row gives the text typed for a server folder and what comes back: the cleaned path, or the
// error's display text, so one comparison serves both outcomes. Backslashes count as separators,
// each part is trimmed, and empty or "." parts drop out, so " Documents / Work " becomes
// "/Documents/Work". Trimming comes before the ".." test, so "/a/ .. /b" is refused too, while
// "..." is an ordinary name.
TEST(RemoteFolder, Texts) {
  struct Case {
    std::string text;
    std::string folder;  // or the error
  };
  // Given when no part is left after cleaning: "", "/" and " / . // " all end up here.
  const std::string none = "Choose a folder in Computer, e.g. /Documents";
  const std::string dots = "A server folder can't contain \"..\"";
  const std::vector<Case> cases = {
      {"Documents", "/Documents"},
      {"/Documents/", "/Documents"},
      {"\\Documents", "/Documents"},
      {" Documents / Work ", "/Documents/Work"},
      {"Documents\\Work", "/Documents/Work"},
      {"/./Documents//Work/", "/Documents/Work"},
      {"/Ärger/x y", "/Ärger/x y"},
      {"", none},
      {"/", none},
      {" / . // ", none},
      {"/a/../b", dots},
      {"..", dots},
      {"/a/ .. /b", dots},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) {
    auto r = supervisor::remote_folder(c.text);
    EXPECT_EQ(r ? *r : r.error().display(), c.folder) << c.text;
  }
}

// Two folders overlap when they are equal or either one holds the other, so each row is checked
// with its arguments both ways round.
TEST(Overlaps, LocalAndRemoteBothWays) {
  struct Case {
    std::string a, b;
    bool overlaps;
  };
  // Case is ignored, also beyond ASCII (ÄNN and änn), and a backslash separates parts like a
  // slash. Whole parts are compared: "/Users/ann/Photo" is a text prefix of "/Users/ann/Photos"
  // and still doesn't overlap it.
  const std::vector<Case> local = {
      {"/Users/Ann/Photos", "/users/ann/photos/2024", true},
      {"/Users/Ann/Photos/2024", "/users/ann/photos", true},
      {"/Users/ann/Photos", "/Users/ann/Photos/", true},
      {"/Users/ann/Photos", "/Users/ann/Photo", false},
      {"/Users/ann/a", "/Users/ann/a\\b", true},
      {"/", "/anything/at/all", true},
      {"/Users/ÄNN", "/users/änn/x", true},
      {"/data/one", "/data/two", false},
  };
  for (const auto& c : local) {
    EXPECT_EQ(supervisor::local_overlaps(c.a, c.b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(supervisor::local_overlaps(c.b, c.a), c.overlaps) << c.b << " " << c.a;
  }
  const std::vector<Case> remote = {
      {"/Documents", "/documents/x", true},
      {"/Documents", "/DOCUMENTS", true},
      {"/Documents", "/Documents2", false},
      {"/Ärger", "/ärger/x", true},
      {"/a/b", "/a/c", false},
  };
  for (const auto& c : remote) {
    EXPECT_EQ(supervisor::remote_overlaps(c.a, c.b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(supervisor::remote_overlaps(c.b, c.a), c.overlaps) << c.b << " " << c.a;
  }
  // The key is the form that paths are compared in: lower case, with every slash turned into a
  // backslash.
  EXPECT_EQ(supervisor::path_key("/Users/Ann"), "\\users\\ann");
  // The first argument is the inner folder, the second the outer one; separators at the end of the
  // outer key don't count.
  EXPECT_TRUE(supervisor::same_or_inside("\\users\\ann\\docs", "\\users\\ann\\\\"));
  // The shorter key comes first here: a folder isn't inside one whose name merely begins with its
  // own.
  EXPECT_FALSE(supervisor::same_or_inside("\\users\\an", "\\users\\ann"));
}

// A signed-in account with one pair, p1, from root/Docs to /Docs, and an engine whose received
// commands can be read back. The tests run a command through invoke, then compare its answer, the
// configuration in memory, config.json and what the engine was sent.
struct Pairs : AccountFixture {
  std::filesystem::path root;  // the folders of the test live here
  std::filesystem::path docs;  // the existing pair's folder

  void SetUp() override {
    AccountFixture::SetUp();
    root = dir.path("home");
    docs = root / "Docs";
    std::filesystem::create_directories(docs);
    // The configuration and the token have to be stored before start(), which reads them to decide
    // whether there is an account to run an engine for.
    save(config({pair("p1", docs, "/Docs")}));
    ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
    start();
    // Without an engine, the tests that expect no Reconfigure would pass for the wrong reason.
    ASSERT_TRUE(sup->lock()->engine);
  }
  nlohmann::json add(std::string local, std::string remote, std::string mode = "two-way",
                     std::string first = "merge") {
    return {{"local", std::move(local)}, {"remote", std::move(remote)}, {"mode", mode}, {"firstSync", first}};
  }
  // Returns a copy: the lock is a temporary that ends with this statement, so a reference into the
  // configuration would be used unguarded.
  std::vector<PairConfig> pairs() { return sup->lock()->config->pairs; }
  // The Reconfigure commands the engine took, once at least `count` commands arrived.
  std::size_t reconfigures(std::size_t count = 0) {
    // `count` is the number of commands of any kind to wait for, while n counts only the
    // Reconfigure ones, so the two can differ.
    std::size_t n = 0;
    for (const auto& c : engine_commands(count)) n += std::holds_alternative<Command::Reconfigure>(c.value);
    return n;
  }
};

// Every row must be refused with its exact message and leave config.json, the pairs in memory and
// the engine as they were. As nothing is stored, the rows don't affect each other.
TEST_F(Pairs, AddPairChecks) {
  std::ofstream(root / "file.txt") << "x";
  std::filesystem::create_directories(root / "Music");
  // The links give folders a second name: the checks must compare where a path leads, not how it
  // is spelled.
  std::filesystem::create_directory_symlink(docs, root / "link-to-docs");
  std::filesystem::create_directory_symlink(state_dir(), root / "link-to-state");
  std::filesystem::create_directory_symlink(root / "Music", root / "link-to-music");
  const std::string r = root.native();
  const std::string settings = "That folder holds Vesk Sync's own settings, so it can't be synced";
  // The message names the new folder with ".." already folded, so "Music/../Docs/x" is reported as
  // "Docs/x", but a link is named as typed and not by its target.
  auto overlap = [&](const std::string& local) {
    return local + " is already synced, or is inside or around " + docs.native();
  };
  struct Case {
    std::string local, remote;
    std::string error;   // empty: added
    std::string stored;  // the stored local folder when added
  };
  // The rows also fix which message wins. "/" lies around both the state folder and Docs, and the
  // settings message is given. For "gone/deeper" the missing parent "gone" is named: only the last
  // part of a path may be missing. "/docs/music" clashes with "/Docs" because the server side
  // ignores case as well.
  const std::vector<Case> cases = {
      {"  ", "/M", "cannot make an empty path absolute", ""},
      {r + "/file.txt", "/M", r + "/file.txt isn't a folder", ""},
      {r + "/gone/deeper", "/M", r + "/gone doesn't exist", ""},
      {state_dir().native(), "/M", settings, ""},
      {state_dir().native() + "/inner", "/M", settings, ""},
      {dir.path("").native(), "/M", settings, ""},
      {"/", "/M", settings, ""},
      {r + "/link-to-state/x", "/M", settings, ""},
      {r + "/Music/../../state", "/M", settings, ""},
      {r + "/Music", "", "Choose a folder in Computer, e.g. /Documents", ""},
      {r + "/Music", "/a/../b", "A server folder can't contain \"..\"", ""},
      {r + "/Docs/sub", "/M", overlap(r + "/Docs/sub"), ""},
      {r, "/M", overlap(r), ""},
      {r + "/link-to-docs", "/M", overlap(r + "/link-to-docs"), ""},
      {r + "/Music/../Docs/x", "/M", overlap(docs.native() + "/x"), ""},
      {r + "/Music", "/docs/music",
       "/docs/music overlaps /Docs on the server, which " + docs.native() + " already syncs to", ""},
      // The system stops a path at a NUL: the checks would see one folder, the engine another.
      {r + "/Music" + std::string(1, '\0') + "/x", "/M", "a folder's path can't hold a NUL character", ""},
      // Both tests hold for one pair: the local message is given.
      {r + "/Docs/in", "/Docs/in", overlap(r + "/Docs/in"), ""},
  };
  // The raw bytes are compared, so even a rewrite of the file with the same meaning but another
  // layout would show.
  const auto before = config_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.remote);
    invoke("add_pair", add(c.local, c.remote));
    EXPECT_FALSE(last.ok);
    EXPECT_EQ(last.text, c.error);
    EXPECT_EQ(config_bytes(), before);
    EXPECT_EQ(pairs().size(), 1u);
    EXPECT_EQ(reconfigures(), 0u) << "nothing reaches the engine";
  }
  EXPECT_FALSE(std::filesystem::exists(docs / "sub"));
  EXPECT_FALSE(std::filesystem::exists(docs / "x")) << "nothing is created before the overlap checks pass";
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "inner"));
}

// The rows build on each other: each added pair stays, so a later row must not overlap an earlier
// one, locally or on the server.
TEST_F(Pairs, AddPairStores) {
  std::filesystem::create_directories(root / "Music");
  std::filesystem::create_directories(root / "Pictures");
  const std::string r = root.native();
  struct Case {
    nlohmann::json args;
    std::string stored;
    std::string remote;
    Mode mode;
    FirstSync first;
    bool created = false;
  };
  // The local path is trimmed, "." and ".." are folded and repeated slashes merged, but one slash
  // at the end is kept: "/./New//" is stored as "/New/", and "/Pictures/../Other" as "/Other".
  std::vector<Case> cases = {
      {add("  " + r + "/Music  ", " Music\\Rock ", "backup", "merge"), r + "/Music", "/Music/Rock",
       Mode::Backup, FirstSync::Merge},
      {add(r + "/Pictures/", "/Pictures", "two-way", "server-wins"), r + "/Pictures/", "/Pictures",
       Mode::TwoWay, FirstSync::ServerWins},
      {add(r + "/./New//", "/New"), r + "/New/", "/New", Mode::TwoWay, FirstSync::Merge, true},
      {add(r + "/Pictures/../Other", "/Other", "backup", "computer-wins"), r + "/Other", "/Other",
       Mode::Backup, FirstSync::ComputerWins, true},
  };
  // Starts at 1 for p1. After the second row, for example, n is 3: three pairs, and n - 1 = 2
  // Reconfigure commands.
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    invoke("add_pair", c.args);
    ASSERT_TRUE(last.ok) << last.text;
    ++n;
    auto ps = pairs();
    ASSERT_EQ(ps.size(), n);
    const auto& p = ps.back();
    EXPECT_EQ(p.local_path.native(), c.stored);
    EXPECT_EQ(p.remote_path, c.remote);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.first_sync, c.first);
    EXPECT_FALSE(p.paused);
    EXPECT_EQ(p.id.size(), 16u);
    // New and Other didn't exist before their rows, so here add_pair must have created them.
    EXPECT_TRUE(std::filesystem::is_directory(p.local_path));
    // The file must already hold what memory holds when the command answers.
    EXPECT_EQ(AgentConfig::load(state_dir())->pairs, ps);
    EXPECT_EQ(reconfigures(n - 1), n - 1);
    auto snap = nlohmann::json::parse(last.text);
    EXPECT_EQ(snap["pairs"].size(), n);
  }
  // A relative folder is joined to the working directory; a tilde is a name like any other.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  invoke("add_pair", add("~", "/Tilde"));
  // The working directory belongs to the whole process. It is put back before the assertion, which
  // would otherwise leave the test early with it still changed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_EQ(pairs().back().local_path, root / "~");
  EXPECT_TRUE(std::filesystem::is_directory(root / "~"));
}

TEST_F(Pairs, AFailedSaveChangesNothing) {
  // A folder where the save writes its temporary file makes that write fail with "Is a directory".
  // The entry inside keeps a plain remove from clearing it away.
  std::filesystem::create_directories(state_dir() / "config.json.tmp" / "x");
  // The folder is valid, so add_pair passes its checks and fails only at the save.
  std::filesystem::create_directories(root / "Music");
  const auto before = config_bytes();
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"add_pair", add(root.native() + "/Music", "/Music")},
           {"remove_pair", {{"id", "p1"}}},
           {"update_pair", {{"id", "p1"}, {"paused", true}}},
           {"reconnect_pair", {{"id", "p1"}}},
           {"set_order", {{"order", "newest"}}}}) {
    invoke(name, args);
    EXPECT_FALSE(last.ok) << name;
    EXPECT_EQ(last.text, "Is a directory") << name;
    EXPECT_EQ(config_bytes(), before) << name;
    // Memory must not run ahead of the file: a change that couldn't be saved is not kept, and the
    // engine isn't told of it.
    EXPECT_EQ(pairs(), std::vector<PairConfig>{pair("p1", docs, "/Docs")}) << name;
  }
  EXPECT_EQ(reconfigures(), 0u);
}

TEST_F(Pairs, EditsOfAPair) {
  const auto before = config_bytes();
  for (const auto& name : {"remove_pair", "update_pair", "reconnect_pair"}) {
    invoke(name, {{"id", "nope"}});
    EXPECT_EQ(last.text, "that folder isn't synced any more") << name;
  }
  EXPECT_EQ(config_bytes(), before);
  EXPECT_EQ(reconfigures(), 0u);

  // A null field means "leave as it is", the same as a missing one.
  invoke("update_pair", {{"id", "p1"}, {"mode", nullptr}, {"paused", nullptr}});
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(reconfigures(1), 1u) << "an unchanged edit is still sent";
  invoke("update_pair", {{"id", "p1"}, {"mode", "backup"}, {"paused", true}});
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(pairs()[0].mode, Mode::Backup);
  EXPECT_TRUE(pairs()[0].paused);

  // Reconnecting gives the pair a new id and makes its next first sync computer-wins; its folder
  // and its paused flag carry over.
  invoke("reconnect_pair", {{"id", "p1"}});
  ASSERT_TRUE(last.ok);
  const auto first = pairs()[0].id;
  EXPECT_NE(first, "p1");
  EXPECT_EQ(pairs()[0].first_sync, FirstSync::ComputerWins);
  EXPECT_EQ(pairs()[0].local_path, docs);
  EXPECT_TRUE(pairs()[0].paused);
  invoke("reconnect_pair", {{"id", first}});
  ASSERT_TRUE(last.ok);
  EXPECT_NE(pairs()[0].id, first);
  // The id replaced by the second reconnect no longer names a pair, so a caller has to use the id
  // from the latest configuration.
  invoke("reconnect_pair", {{"id", first}});
  EXPECT_EQ(last.text, "that folder isn't synced any more");

  // Two updates and two reconnects make four commands; the edits with an unknown id sent none.
  auto cmds = engine_commands(4);
  ASSERT_EQ(cmds.size(), 4u);
  auto* last_config = std::get_if<Command::Reconfigure>(&cmds.back().value);
  ASSERT_TRUE(last_config);
  // A Reconfigure carries the whole configuration, so the last one must equal both memory and the
  // file.
  EXPECT_EQ(last_config->config, *sup->lock()->config);
  EXPECT_EQ(AgentConfig::load(state_dir()), *sup->lock()->config);

  invoke("remove_pair", {{"id", pairs()[0].id}});
  ASSERT_TRUE(last.ok);
  EXPECT_TRUE(pairs().empty());
  // Removing a pair only ends the syncing: the local folder stays.
  EXPECT_TRUE(std::filesystem::is_directory(docs));
}

TEST_F(Pairs, ResolveDeletes) {
  // Choices are matched with their case, so "Delete" is refused and sends nothing; the two
  // commands counted below come from the valid choices.
  invoke("resolve_deletes", {{"id", "p1"}, {"choice", "Delete"}});
  EXPECT_EQ(last.text, "unknown choice Delete");
  invoke("resolve_deletes", {{"id", "p1"}, {"choice", "delete"}});
  EXPECT_EQ(last.text, "null");
  invoke("resolve_deletes", {{"id", "p1"}, {"choice", "restore"}});
  EXPECT_EQ(last.text, "null");
  auto cmds = engine_commands(2);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], Command{Command::ApplyDeletes{"p1"}});
  EXPECT_EQ(cmds[1], Command{Command::RestoreDeletes{"p1"}});
  invoke("sign_out");
  invoke("resolve_deletes", {{"id", "p1"}, {"choice", "delete"}});
  EXPECT_EQ(last.text, "null") << "signed out: nothing happens";
}

// With the real engine: an added folder's file reaches the server; a removed pair is forgotten.
struct PairsWithEngine : AccountFixture {
  void SetUp() override {
    AccountFixture::SetUp();
    // Has to be set before start(), which is therefore left to the test.
    real_engine = true;
  }
};

TEST_F(PairsWithEngine, AnAddedFolderSyncsAndARemovedOneIsForgotten) {
  save(config());
  ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  start();
  auto docs = dir.path("Docs");
  std::filesystem::create_directories(docs);
  // Written before the pair is added, so that the first sync finds the file.
  std::ofstream(docs / "hello.txt") << "hello";
  invoke("add_pair",
         {{"local", docs.native()}, {"remote", "/Docs"}, {"mode", "two-way"}, {"firstSync", "merge"}});
  ASSERT_TRUE(last.ok) << last.text;
  ASSERT_TRUE(eventually([&] { return server.store().stat("/Docs/hello.txt").has_value(); }, "the upload"));
  // The id is made by add_pair, so it is read back from the configuration.
  const std::string id = sup->lock()->config->pairs[0].id;
  invoke("remove_pair", {{"id", id}});
  ASSERT_TRUE(last.ok);
  ASSERT_TRUE(eventually(
      [&] {
        // The lock is taken anew for each poll and released in between, so the supervisor can
        // store the engine's new status. The status may be absent and is tested first.
        auto l = sup->lock();
        return l->status && l->status->pairs.empty();
      },
      "the engine forgetting the pair"));
  std::ofstream(docs / "later.txt") << "not synced";
  invoke("sync_now");
  // The local copy must outlive the removal just as the server's does.
  EXPECT_EQ(file_bytes(docs / "hello.txt"), "hello");
  EXPECT_TRUE(server.store().stat("/Docs/hello.txt")) << "a removed pair's server folder stays";
}

}  // namespace
}  // namespace vesk
