// The remote folder browser: the rows made of a listing and the devices, and list_remote against
// the fake server with its argument's forms and its failures.
#include <gtest/gtest.h>

#include "remote.hpp"
#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

using testing::AccountFixture;

// The kind defaults to a folder, so of the entries below only the one that must be filtered out
// names its kind.
Entry entry(std::string name, std::string path, ItemKind kind = ItemKind::Dir) {
  Entry e;
  // Built while name still holds its text, since the next line moves it away.
  e.id = "id-" + name;
  e.name = std::move(name);
  e.path = std::move(path);
  e.kind = kind;
  return e;
}

// Each path becomes one pair with only its first member given; the pair's other members keep their
// defaults.
SyncDevice device(std::string id, std::string name, std::vector<std::string> paths) {
  SyncDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  for (auto& p : paths) d.pairs.push_back(SyncDevicePair{std::move(p)});
  return d;
}

TEST(DeviceSyncsPath, AsciiCaseOnly) {
  struct Case {
    std::string pair, path;
    bool syncs;
  };
  // ASCII letters match in either case, so "/documents" is "/Documents". "Ä" and "ä" lie outside
  // ASCII and stay different. A trailing slash isn't trimmed, and a shared beginning such as
  // "/Doc" is no match.
  const std::vector<Case> cases = {
      {"/documents", "/Documents", true}, {"/Documents/", "/Documents", false}, {"/Ärger", "/ärger", false},
      {"/Ärger", "/Ärger", true},         {"/Doc", "/Documents", false},
  };
  // The pair under test comes second, after "/x", so a match also shows that the search goes past
  // the first pair.
  for (const auto& c : cases)
    EXPECT_EQ(supervisor::device_syncs_path(device("d", "D", {"/x", c.pair}), c.path), c.syncs) << c.pair;
}

TEST(RemoteFolders, Rows) {
  // Unsorted on purpose. The hidden folder and the file must drop out, while the entry with an
  // empty name stays and sorts first.
  std::vector<Entry> listing = {entry("beta", "/beta"),
                                entry("Alpha", "/Alpha"),
                                entry("alpha", "/alpha"),
                                entry(".hidden", "/.hidden"),
                                entry("file", "/file", ItemKind::File),
                                entry("", "/")};
  // "me" is passed below as this computer's own id, so its "/beta" adds no name. d1 syncs "/beta"
  // twice when case is ignored but counts once. d1, d2 and d3 give Studio, studio, Studio: d3
  // repeats d1's name, but studio stands between them, so both stay.
  std::vector<SyncDevice> devices = {
      device("me", "This one", {"/beta"}), device("d1", "Studio", {"/beta", "/BETA"}),
      device("d2", "studio", {"/beta"}),   device("d3", "Studio", {"/beta"}),
      device("d4", "Attic", {"/alpha"}),   device("d5", "Studio", {"/Alpha"}),
  };
  auto rows = supervisor::remote_folders(listing, devices, "me");
  // "/Alpha" and "/alpha" both list Attic and Studio, because d4's and d5's pairs match either
  // spelling.
  std::vector<RemoteFolder> want = {
      {"", "/", {}},
      {"Alpha", "/Alpha", {"Attic", "Studio"}},
      {"alpha", "/alpha", {"Attic", "Studio"}},
      {"beta", "/beta", {"Studio", "studio", "Studio"}},
  };
  EXPECT_EQ(rows, want);
  // A plain byte order would put "Alpha" before "alpha" whichever came first. After the swap
  // "alpha" leads, so names that differ only in case keep the listing's order.
  std::swap(listing[1], listing[2]);
  rows = supervisor::remote_folders(listing, devices, "me");
  EXPECT_EQ(rows[1].name, "alpha");
  EXPECT_EQ(rows[2].name, "Alpha");
  // Two devices with one name give one entry.
  rows = supervisor::remote_folders({entry("x", "/x")},
                                    {device("a", "Studio", {"/x"}), device("b", "Studio", {"/x"})}, "me");
  // Here the equal names are neighbours, unlike d1 and d3 above, and collapse into one.
  EXPECT_EQ(rows[0].computers, std::vector<std::string>{"Studio"});
}

// The folders, the configuration and the token must be in place before a test calls start().
// "/Documents" also holds a hidden folder and a file, so an answer of just "Work" checks the
// filtering through the whole command.
struct ListRemote : AccountFixture {
  void SetUp() override {
    AccountFixture::SetUp();
    server.store().mkdirs("/Documents/Work");
    server.store().mkdirs("/Documents/.git");
    server.store().put_file("/Documents/notes.txt", "x", 0);
    server.store().mkdirs("/Music");
    save(config());
    ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  }
  // Reads the answer of the latest invoke. A failed command is recorded as a test failure and
  // gives an empty list, since its text is a message and not the JSON array parsed below.
  std::vector<std::string> names() {
    EXPECT_TRUE(last.ok) << last.text;
    std::vector<std::string> out;
    if (!last.ok) return out;
    for (const auto& r : nlohmann::json::parse(last.text)) out.push_back(r["name"]);
    return out;
  }
};

TEST_F(ListRemote, ArgumentsAndAnswers) {
  start();
  struct Case {
    std::string path;
    std::vector<std::string> names;
  };
  // An empty path and one with ".." both list the root. A missing leading slash, a trailing slash
  // and a backslash all lead to "/Documents". A folder that doesn't exist is a success with no
  // rows, as names() also expects last.ok.
  const std::vector<Case> cases = {
      {"/", {"Documents", "Music"}},
      {"", {"Documents", "Music"}},
      {"/a/../b", {"Documents", "Music"}},
      {"Documents", {"Work"}},
      {"/Documents/", {"Work"}},
      {"\\Documents", {"Work"}},
      {"/Missing", {}},
  };
  for (const auto& c : cases) {
    invoke("list_remote", {{"path", c.path}});
    EXPECT_EQ(names(), c.names) << c.path;
  }
  server.book().heartbeat("other",
                          {{"name", "Studio"}, {"status", "idle"}, {"pairs", {{{"remotePath", "/music"}}}}});
  // This is the device id that the fixture's config() gives this computer, so "Me" must not appear
  // although its pair matches "/Music" exactly. The other device's "/music" matches by ignoring
  // case.
  server.book().heartbeat("0123456789abcdef",
                          {{"name", "Me"}, {"status", "idle"}, {"pairs", {{{"remotePath", "/Music"}}}}});
  invoke("list_remote", {{"path", "/"}});
  auto rows = [](std::vector<std::string> music) {
    return nlohmann::json::array(
        {{{"name", "Documents"}, {"path", "/Documents"}, {"computers", nlohmann::json::array()}},
         {{"name", "Music"}, {"path", "/Music"}, {"computers", music}}});
  };
  EXPECT_EQ(nlohmann::json::parse(last.text), rows({"Studio"}));

  // A failing devices request still lists the folders.
  server.inject("GET", "/api/v1/sync/devices", fake::Fault::error(500, "boom", "down"));
  invoke("list_remote", {{"path", "/"}});
  EXPECT_EQ(nlohmann::json::parse(last.text), rows({}));
}

TEST_F(ListRemote, Failures) {
  start();
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string shown;
  };
  // A 401 shows a fixed text in place of the server's "no", a 500 passes the server's own message
  // on, and a body that isn't JSON reads like an unreachable server.
  const std::vector<Case> cases = {
      {"refused token", fake::Fault::error(401, "unauthorized", "no"), "Wrong username or password"},
      {"server error", fake::Fault::error(500, "boom", "the disk is full"), "the disk is full"},
      {"not JSON", fake::Fault::malformed("<html>"),
       "Can't reach " + server.url() + ". Check the address and your connection."},
  };
  for (const auto& c : cases) {
    server.inject("GET", "/api/v1/files", c.fault);
    invoke("list_remote", {{"path", "/"}});
    EXPECT_FALSE(last.ok) << c.name;
    EXPECT_EQ(last.text, c.shown) << c.name;
  }
  // A server that hands out the same page again would be read forever: the listing ends with an
  // error instead.
  nlohmann::json page = {{"dir", fake::entry_json(*server.store().stat("/"))},
                         {"entries", {fake::entry_json(*server.store().stat("/Music"))}},
                         {"nextPage", "again"}};
  // The -1 keeps the fault in force for every request until clear_faults. The first request gets
  // the token "again", the second asks with it and gets "again" back, and there the listing stops:
  // two requests.
  server.inject("GET", "/api/v1/files", fake::Fault::respond(200, page.dump()), -1);
  server.clear_requests();
  invoke("list_remote", {{"path", "/"}});
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.text, "Can't reach " + server.url() + ". Check the address and your connection.");
  EXPECT_EQ(server.requests_to("/api/v1/files").size(), 2u)
      << "the second page repeats the token it was asked with";
  // With the endless page gone, the error below comes from the missing sign-in alone.
  server.clear_faults();

  invoke("sign_out");
  invoke("list_remote", {{"path", "/"}});
  EXPECT_EQ(last.text, "not signed in");
}

}  // namespace
}  // namespace vesk
