// The endpoint catalogue over real HTTP against the fake server: the shape of every request, and
// the composite calls (listing pages and trees, making paths, relocating, asking in chunks).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/transfers.hpp"
#include "support/api_support.hpp"

namespace vesk {
namespace {

using fake::Fault;
using testing::ApiFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The tests drive a client against the fixture's server, then check what the client returned and
// what the server logged. The helpers turn that log into short lists in the order the requests
// came in; clear_requests starts a new count.
class CatalogueTest : public ApiFixture {
 protected:
  // The decoded paths of the logged requests of one method and path, by a parameter.
  std::vector<std::string> params_of(std::string_view path, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to(path)) out.push_back(r.param(key).value_or("<none>"));
    return out;
  }
  std::vector<std::string> methods_and_paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// Has the length of a SHA-256 in hex but is computed from no content, so it serves where just the
// form of a hash matters.
std::string hash_of(char c) {
  return std::string(64, c);
}

TEST_F(CatalogueTest, EveryCallSendsItsMethodPathQueryAndBody) {
  // The two optionals work differently. An unset body skips the body check, while "" demands an
  // empty one. An unset content_type is compared like any other value and demands that the header
  // is absent, so a POST without a body, such as logout, must not announce a type.
  struct Case {
    std::string what;
    std::function<void(const Client&)> call;
    std::string method;
    std::string target;  // raw path and query
    std::optional<std::string> body;
    std::optional<std::string> content_type;
  };
  UploadSpec spec{"/a", "f.txt", 3, -5, "fail", std::string("e1"), hash_of('a')};
  Heartbeat beat{"laptop", "Linux", "0.11.4", "idle", {{"/home/ann/Docs", "/Docs", "two-way", "idle"}}, 42};
  // Each row makes one call and drops its result, since what was sent is all that is compared. A
  // space is encoded in two ways: the avatar key "k y/~é" becomes k%20y%2F~%C3%A9, while the other
  // queries use "+", as in c1-0+%26 for "c1-0 &". space=sync goes with files, items, uploads and
  // changes, not with accounts, devices or conflicts.
  const Case cases[] = {
      {"info", [](const Client& c) { (void)c.info(); }, "GET", "/api/v1/info", "", {}},
      {"login", [](const Client& c) { (void)c.login(" ann ", "secret", "laptop", " 123 "); }, "POST",
       "/api/v1/auth/login",
       R"({"client":"device","code":"123","deviceName":"laptop","password":"secret","username":"ann"})",
       "application/json"},
      {"me", [](const Client& c) { (void)c.me(); }, "GET", "/api/v1/me", "", {}},
      {"set_accent", [](const Client& c) { (void)c.set_accent("teal"); }, "PUT", "/api/v1/me/accent",
       R"({"accent":"teal"})", "application/json"},
      {"avatar",
       [](const Client& c) { (void)c.avatar(7, "k y/~é"); },
       "GET",
       "/api/v1/users/7/avatar?v=k%20y%2F~%C3%A9",
       "",
       {}},
      {"logout", [](const Client& c) { (void)c.logout(); }, "POST", "/api/v1/auth/logout", "", {}},
      {"list_page",
       [](const Client& c) { (void)c.list_page("/x", std::nullopt); },
       "GET",
       "/api/v1/files?space=sync&path=%2Fx&limit=1000",
       "",
       {}},
      {"list_page with a token",
       [](const Client& c) { (void)c.list_page("/x", "t"); },
       "GET",
       "/api/v1/files?space=sync&path=%2Fx&limit=1000&page=t",
       "",
       {}},
      {"latest_cursor",
       [](const Client& c) { (void)c.latest_cursor(); },
       "GET",
       "/api/v1/changes/latest?space=sync",
       "",
       {}},
      {"changes",
       [](const Client& c) { (void)c.changes("c1-0 &"); },
       "GET",
       "/api/v1/changes?space=sync&cursor=c1-0+%26&limit=1000",
       "",
       {}},
      {"stat",
       [](const Client& c) { (void)c.stat("/a b"); },
       "GET",
       "/api/v1/files/stat?space=sync&path=%2Fa+b",
       "",
       {}},
      // Identifiers can't reshape the URL: "/", "?" and "#" are percent-encoded into the path.
      {"item",
       [](const Client& c) { (void)c.item("a/b?c#d"); },
       "GET",
       "/api/v1/items/a%2Fb%3Fc%23d?space=sync",
       "",
       {}},
      {"item_hash",
       [](const Client& c) { (void)c.item_hash("i1"); },
       "POST",
       "/api/v1/items/i1/hash?space=sync",
       "",
       {}},
      {"mkdir", [](const Client& c) { (void)c.mkdir("/a", "b"); }, "POST", "/api/v1/files/mkdir?space=sync",
       R"({"name":"b","onConflict":"fail","parentPath":"/a"})", "application/json"},
      {"move_item", [](const Client& c) { (void)c.move_item("x", "/a"); }, "POST",
       "/api/v1/files/move?space=sync", R"({"ids":["x"],"onConflict":"fail","toParentPath":"/a"})",
       "application/json"},
      {"delete_item", [](const Client& c) { (void)c.delete_item("x"); }, "POST",
       "/api/v1/files/delete?space=sync", R"({"ids":["x"]})", "application/json"},
      {"create_upload", [&](const Client& c) { (void)c.create_upload(spec); }, "POST",
       "/api/v1/uploads?space=sync",
       R"({"parentPath":"/a","name":"f.txt","size":3,"mtime":-5,"onConflict":"fail","ifMatch":"e1","sha256":")" +
           hash_of('a') + "\"}",
       "application/json"},
      {"upload_status",
       [](const Client& c) { (void)c.upload_status("u/1"); },
       "GET",
       "/api/v1/uploads/u%2F1?space=sync",
       "",
       {}},
      {"send_part", [](const Client& c) { (void)c.send_part("u1", 2, std::string("x\0y", 3)); }, "PUT",
       "/api/v1/uploads/u1/parts/2?space=sync", std::string("x\0y", 3), "application/octet-stream"},
      {"complete_upload",
       [](const Client& c) { (void)c.complete_upload("u1"); },
       "POST",
       "/api/v1/uploads/u1/complete?space=sync",
       "",
       {}},
      {"abort_upload",
       [](const Client& c) { (void)c.abort_upload("u1"); },
       "DELETE",
       "/api/v1/uploads/u1?space=sync",
       "",
       {}},
      {"simple_upload", [&](const Client& c) { (void)c.simple_upload(spec, "abc"); }, "PUT",
       "/api/v1/uploads/"
       "simple?space=sync&parentPath=%2Fa&name=f.txt&size=3&mtime=-5&onConflict=fail&sha256=" +
           hash_of('a') + "&ifMatch=e1",
       "abc", "application/octet-stream"},
      {"copy", [&](const Client& c) { (void)c.copy(spec); }, "POST", "/api/v1/uploads/copy?space=sync",
       R"({"parentPath":"/a","name":"f.txt","size":3,"mtime":-5,"onConflict":"fail","ifMatch":"e1","sha256":")" +
           hash_of('a') + "\"}",
       "application/json"},
      {"known",
       [](const Client& c) {
         const std::vector<std::string> h{hash_of('b'), hash_of('c')};
         (void)c.known(h);
       },
       "POST", "/api/v1/uploads/known?space=sync",
       R"({"hashes":[")" + hash_of('b') + R"(",")" + hash_of('c') + "\"]}", "application/json"},
      {"download",
       [](const Client& c) { (void)c.download("i 1", "/nonexistent/dir/.x.vesk-part", "e", {}); },
       "GET",
       "/api/v1/files/content?space=sync&id=i+1",
       "",
       {}},
      {"report_conflict",
       [](const Client& c) {
         (void)c.report_conflict("i1", "u1", "d1", "laptop", std::nullopt, std::string());
       },
       "POST", "/api/v1/sync/conflicts",
       R"({"deviceId":"d1","deviceName":"laptop","itemId":"i1","remoteEtag":"","uploadId":"u1"})",
       "application/json"},
      {"conflicts",
       [](const Client& c) { (void)c.conflicts(); },
       "GET",
       "/api/v1/sync/conflicts?all=1",
       "",
       {}},
      {"devices", [](const Client& c) { (void)c.devices(); }, "GET", "/api/v1/sync/devices", "", {}},
      {"heartbeat", [&](const Client& c) { (void)c.heartbeat("dev/1", beat); }, "PUT",
       "/api/v1/sync/devices/dev%2F1",
       R"({"name":"laptop","os":"Linux","appVersion":"0.11.4","status":"idle","pairs":[{"localPath":"/home/ann/Docs","remotePath":"/Docs","mode":"two-way","status":"idle"}],"lastSyncAt":42})",
       "application/json"},
  };
  auto c = signed_in();
  for (const auto& k : cases) {
    server.clear_requests();
    k.call(c);
    auto log = server.requests();
    // Exactly one request also means that a refused lookup isn't repeated: the unknown id of the
    // item row gets a 404 and is asked for once.
    ASSERT_EQ(log.size(), 1u) << k.what;
    const auto& r = log[0];
    EXPECT_EQ(r.method, k.method) << k.what;
    EXPECT_EQ(r.target, k.target) << k.what;
    if (k.body) {
      EXPECT_EQ(r.body, *k.body) << k.what;
    }
    EXPECT_EQ(r.header("Content-Type"), k.content_type) << k.what;
    // This holds for info and login too: a client that has a token sends it with those calls as
    // well.
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token) << k.what;
  }
}

TEST_F(CatalogueTest, LooksUpItemsAndTurnsAMissingOneIntoNone) {
  auto file = server.store().put_file("/Docs/a.txt", "hello", 1000);
  ASSERT_TRUE(file);
  auto c = signed_in();

  // The result has two layers: the outer one tells whether the request worked, the inner one
  // whether the item exists. A caller has to check both before it reads the entry.
  auto found = c.stat("/Docs/a.txt");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, *file);
  auto by_id = c.item(file->id);
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->path, "/Docs/a.txt");
  auto hashed = c.item_hash(file->id);
  ASSERT_TRUE(hashed.has_value()) << hashed.error().display();
  EXPECT_EQ(hashed->hash, file->hash);

  auto missing = c.stat("/Docs/none");
  ASSERT_TRUE(missing.has_value()) << missing.error().display();
  EXPECT_FALSE(missing->has_value());
  auto no_item = c.item("nope");
  ASSERT_TRUE(no_item.has_value());
  EXPECT_FALSE(no_item->has_value());

  // Only stat and item give 404 a meaning; elsewhere it is an error.
  auto renamed = c.item_call("/api/v1/files/rename", api::rename_body("nope", "x"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().http_status(), 404);
  auto no_hash = c.item_hash("nope");
  ASSERT_FALSE(no_hash.has_value());
  EXPECT_EQ(no_hash.error().http_status(), 404);
  // Other refusals stay errors too.
  server.inject("GET", "/api/v1/files/stat", Fault::error(500, "internal", "boom"));
  // /Docs exists, so the failure comes from the injected answer alone. stat gives none for a 404
  // but passes a 500 on; taking both for none would make a server in trouble look like a missing
  // item.
  auto broken = c.stat("/Docs");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().http_status(), 500);
}

TEST_F(CatalogueTest, ListsAFolderPageByPage) {
  // The client asks for 1000 entries, but the server now hands out at most 2, so five files take
  // three requests. The tokens o2 and o4 come from the server, and the client just sends them
  // back.
  server.options().page_limit = 2;
  for (const char* name : {"c", "a", "d", "b", "e"})
    server.store().put_file(std::string("/Docs/") + name, name, 7);
  auto c = signed_in();
  auto entries = c.list_folder("/Docs");
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_THAT(params_of("/api/v1/files", "page"), ElementsAre("<none>", "o2", "o4"));

  // A failing page drops what was gathered.
  server.clear_requests();
  // Two faults are queued, so that a client which asks a second time after a 503 meets the error
  // again instead of the real listing.
  server.inject("GET", "/api/v1/files", Fault::error(503, "busy", "later"));
  server.inject("GET", "/api/v1/files", Fault::error(503, "busy", "later"));
  auto failed = c.list_folder("/Docs");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().http_status(), 503);
}

TEST_F(CatalogueTest, ListsANestedTreeDepthFirstWithPages) {
  // With pages of 2 the four children of /R fill two pages exactly, and no third, empty one is
  // asked for.
  server.options().page_limit = 2;
  auto& s = server.store();
  s.put_file("/R/f1", "1", 1);
  s.put_file("/R/f2", "2", 1);
  s.put_file("/R/a/x", "x", 1);
  s.put_file("/R/a/y", "y", 1);
  s.put_file("/R/a/z", "z", 1);
  s.put_file("/R/a/deep/q", "q", 1);
  s.mkdirs("/R/b");  // empty: still listed, with one request
  s.put_file("/Outside/o", "o", 1);

  auto c = signed_in();
  // The walk goes on with the folder it found last. /R yields a and b, so b is read first and,
  // being empty, adds nothing; then a, which yields deep, and at the end deep with q. /Outside is
  // never asked for.
  auto tree = c.list_tree("/R");
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  std::vector<std::string> paths;
  for (const auto& e : *tree) paths.push_back(e.path);
  // Each folder's children before anything found below them, the folder found last listed first.
  EXPECT_THAT(paths, ElementsAre("/R/a", "/R/b", "/R/f1", "/R/f2", "/R/a/deep", "/R/a/x", "/R/a/y",
                                 "/R/a/z", "/R/a/deep/q"));
  // /R: 2 pages, /R/b: 1, /R/a: 2, /R/a/deep: 1.
  const std::vector<std::string> listed = params_of("/api/v1/files", "path");
  EXPECT_THAT(listed, ElementsAre("/R", "/R", "/R/b", "/R/a", "/R/a", "/R/a/deep"));
}

TEST_F(CatalogueTest, AListingThatLoopsBackIsNotFollowed) {
  // Every listing answers with the folder itself, its parent, a stranger and one real child.
  auto dir = [](const std::string& path) {
    Entry e;
    e.id = path;
    e.name = path;
    e.path = path;
    e.kind = ItemKind::Dir;
    return fake::entry_json(e);
  };
  // The wrong entries test different guards: /loop is the folder itself, / lies above it,
  // /elsewhere is unrelated, and /loopy begins with the same letters without being below /loop, so
  // a comparison of prefixes has to include the slash. /loop/sub is the one to follow, and when it
  // answers with this same page it must not be read a second time.
  nlohmann::json page = {
      {"dir", dir("/loop")},
      {"entries", {dir("/loop"), dir("/"), dir("/elsewhere"), dir("/loop/sub"), dir("/loopy")}},
      {"nextPage", nullptr}};
  // A bounded number, so that a walk that does follow the loop ends in an error instead of hanging.
  server.inject("GET", "/api/v1/files", Fault::respond(200, page.dump()), 50);
  auto tree = signed_in().list_tree("/loop");
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  EXPECT_THAT(params_of("/api/v1/files", "path"), ElementsAre("/loop", "/loop/sub"));
  // Being skipped by the walk doesn't remove an entry from the result: the outsiders and the
  // repeats are in it too, so a caller can't take each returned path to be unique or below the
  // folder.
  EXPECT_EQ(tree->size(), 10u);  // the five entries of each of the two pages
}

// A server that hands out a page token it already gave would keep a listing reading for ever.
TEST_F(CatalogueTest, APageTokenGivenTwiceEndsTheListing) {
  Entry e;
  e.id = e.name = e.path = "/again";
  e.kind = ItemKind::Dir;
  // The first request has no token and gets t1; the second asks for t1 and is given t1 again. That
  // ends the listing with an error and not with the part read so far, which a caller could mistake
  // for the whole folder.
  const nlohmann::json page = {{"dir", fake::entry_json(e)}, {"entries", nlohmann::json::array()}, {"nextPage", "t1"}};
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "list_tree" : "list_folder");
    server.clear_requests();
    // Bounded, so that a listing that does follow the token ends instead of hanging.
    server.inject("GET", "/api/v1/files", Fault::respond(200, page.dump()), 50);
    auto listed = tree ? signed_in().list_tree("/again") : signed_in().list_folder("/again");
    ASSERT_FALSE(listed.has_value());
    EXPECT_THAT(listed.error().display(), HasSubstr("the listing of /again repeats its page t1"));
    EXPECT_THAT(params_of("/api/v1/files", "page"), ElementsAre("<none>", "t1"));
    server.clear_faults();
  }
}

// A server that matches names regardless of case answers the listing of /Photos with its own
// spelling; what lies below it is still walked, and a page that names some other folder as the
// one listed still can't lead the walk elsewhere.
TEST_F(CatalogueTest, ListsATreeTheServerSpellsOtherwise) {
  auto item = [](const std::string& path, ItemKind kind) {
    Entry e;
    e.id = path;
    e.name = model::base_name(path);
    e.path = path;
    e.kind = kind;
    return fake::entry_json(e);
  };
  auto page = [&](const std::string& dir, nlohmann::json entries) {
    return nlohmann::json{{"dir", item(dir, ItemKind::Dir)}, {"entries", std::move(entries)}, {"nextPage", nullptr}}
        .dump();
  };
  // Injected answers are used in the order they were added, one for each request: this one answers
  // for /Photos, the next for /photos/2024.
  server.inject("GET", "/api/v1/files",
                Fault::respond(200, page("/photos", {item("/photos/2024", ItemKind::Dir),
                                                     item("/photos/a.jpg", ItemKind::File)})));
  server.inject("GET", "/api/v1/files",
                Fault::respond(200, page("/photos/2024", {item("/photos/2024/b.jpg", ItemKind::File)})));
  auto tree = signed_in().list_tree("/Photos");
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  std::vector<std::string> paths;
  for (const auto& e : *tree) paths.push_back(e.path);
  // Compared byte for byte, /photos/2024 isn't below /Photos. It is followed all the same, because
  // the page gives the listed folder as /photos, and the subfolder is then asked for under the
  // server's spelling.
  EXPECT_THAT(paths, ElementsAre("/photos/2024", "/photos/a.jpg", "/photos/2024/b.jpg"));
  EXPECT_THAT(params_of("/api/v1/files", "path"), ElementsAre("/Photos", "/photos/2024"));

  // A page that claims to list "/" (or any folder at another depth) doesn't widen the walk.
  server.clear_requests();
  server.clear_faults();
  server.inject("GET", "/api/v1/files",
                Fault::respond(200, page("/", {item("/loop", ItemKind::Dir), item("/other", ItemKind::Dir)})),
                50);
  // Here the page says it lists /, under which /loop and /other would both be children. But /
  // isn't another spelling of /loop, so neither is followed and the walk ends after one request.
  auto hostile = signed_in().list_tree("/loop");
  ASSERT_TRUE(hostile.has_value()) << hostile.error().display();
  EXPECT_THAT(params_of("/api/v1/files", "path"), ElementsAre("/loop"));
}

TEST_F(CatalogueTest, EnsurePathMakesTheMissingFolders) {
  server.store().mkdirs("/a");
  auto c = signed_in();
  // Empty parts between slashes are dropped, leaving /a, /a/b and /a/b/c. Each is looked up in
  // turn and made if missing: one request for a, two each for b and c. c is looked up even though
  // its parent was made a moment before.
  auto made = c.ensure_path("//a/b//c/");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ((*made)->path, "/a/b/c");
  EXPECT_EQ((*made)->kind, ItemKind::Dir);
  EXPECT_TRUE(server.store().stat("/a/b/c"));
  EXPECT_THAT(methods_and_paths(),
              ElementsAre("GET /api/v1/files/stat", "GET /api/v1/files/stat", "POST /api/v1/files/mkdir",
                          "GET /api/v1/files/stat", "POST /api/v1/files/mkdir"));
  EXPECT_THAT(params_of("/api/v1/files/stat", "path"), ElementsAre("/a", "/a/b", "/a/b/c"));
  auto mkdirs = server.requests_to("/api/v1/files/mkdir");
  ASSERT_EQ(mkdirs.size(), 2u);
  EXPECT_EQ(mkdirs[0].body, R"({"name":"b","onConflict":"fail","parentPath":"/a"})");
  EXPECT_EQ(mkdirs[1].body, R"({"name":"c","onConflict":"fail","parentPath":"/a/b"})");

  server.clear_requests();
  // The root has no part to look up or make. The call succeeds with none, so a caller can't read
  // an entry from the result without checking.
  auto root = c.ensure_path("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->has_value());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CatalogueTest, EnsurePathLooksAgainWhenAnotherDeviceWasQuicker) {
  auto a = server.store().mkdirs("/a");
  server.store().mkdirs("/a/b");  // made by another device after our first look
  // The first look at /a needs a prepared answer too: faults are used in order, and without it the
  // 404 would hit /a instead of /a/b. The mkdir then reaches the store, where /a/b exists, and
  // gets a genuine 409. With both faults used up, the third look finds the folder and the call
  // succeeds.
  server.inject("GET", "/api/v1/files/stat",
                Fault::respond(200, nlohmann::json{{"item", fake::entry_json(*a)}}.dump()));
  server.inject("GET", "/api/v1/files/stat", Fault::error(404, "not_found", "nothing there"));
  auto made = signed_in().ensure_path("/a/b");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ((*made)->path, "/a/b");
  EXPECT_THAT(params_of("/api/v1/files/stat", "path"), ElementsAre("/a", "/a/b", "/a/b"));
  auto mkdir = server.requests_to("/api/v1/files/mkdir");
  ASSERT_EQ(mkdir.size(), 1u);
  EXPECT_EQ(mkdir[0].status, 409);
}

TEST_F(CatalogueTest, EnsurePathFailsWithThe409WhenNothingIsThereAfterAll) {
  server.store().mkdirs("/a");
  // The store holds no /a/b, so the look after the 409 finds nothing. The call then returns the
  // refusal from mkdir and not a missing item, which keeps the server's reason and its code.
  server.inject("POST", "/api/v1/files/mkdir", Fault::error(409, "already_exists", "taken"));
  auto made = signed_in().ensure_path("/a/b");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().http_status(), 409);
  EXPECT_EQ(made.error().http()->code, "already_exists");

  // Any other refusal of mkdir ends the call at once.
  server.clear_requests();
  server.inject("POST", "/api/v1/files/mkdir", Fault::error(403, "forbidden", "no"));
  auto refused = signed_in().ensure_path("/a/b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 403);
  // One look for /a and one for /a/b; a third would mean that a 403 is treated like a 409.
  EXPECT_EQ(server.requests_to("/api/v1/files/stat").size(), 2u);
}

TEST_F(CatalogueTest, EnsurePathGoesOnFromTheServersSpelling) {
  auto photos = server.store().mkdirs("/photos");
  server.inject("GET", "/api/v1/files/stat",
                Fault::respond(200, nlohmann::json{{"item", fake::entry_json(*photos)}}.dump()));
  // The look at /Photos returns the path /photos, and the next step is built on that answer and
  // not on the text passed in. Otherwise the second look would ask for /Photos/2024.
  auto made = signed_in().ensure_path("/Photos/2024");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ((*made)->path, "/photos/2024");
  EXPECT_THAT(params_of("/api/v1/files/stat", "path"), ElementsAre("/Photos", "/photos/2024"));
}

TEST_F(CatalogueTest, MkdirRefusesAMissingParentAndATakenName) {
  server.store().mkdirs("/a/b");
  auto c = signed_in();
  auto no_parent = c.mkdir("/none", "b");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().http_status(), 404);
  auto taken = c.mkdir("/a", "b");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().http_status(), 409);
}

TEST_F(CatalogueTest, RelocateMovesOnlyForANewParentAndRenamesOnlyForANewName) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<std::string> requests;
    std::optional<std::string> result_path;
  };
  // The rows build on each other and can't be reordered: one file goes from d/f.txt to e/f.txt,
  // e/g.txt and f.txt. In the last row folder and name both change, so the move comes first and
  // the rename second. A path without a folder, like f.txt, has /Root itself as its parent.
  const Case cases[] = {
      {"d/f.txt", "d/f.txt", {}, std::nullopt},
      {"d/f.txt", "e/f.txt", {"POST /api/v1/files/move"}, "/Root/e/f.txt"},
      {"e/f.txt", "e/g.txt", {"POST /api/v1/files/rename"}, "/Root/e/g.txt"},
      {"e/g.txt", "f.txt", {"POST /api/v1/files/move", "POST /api/v1/files/rename"}, "/Root/f.txt"},
  };
  auto& s = server.store();
  auto file = s.put_file("/Root/d/f.txt", "x", 1);
  // relocate doesn't make the folder it moves to, so e has to exist before the second row.
  s.mkdirs("/Root/e");
  auto c = signed_in();
  for (const auto& k : cases) {
    server.clear_requests();
    auto moved = c.relocate(file->id, "/Root", k.from, k.to);
    ASSERT_TRUE(moved.has_value()) << k.from << " -> " << k.to << ": " << moved.error().display();
    EXPECT_THAT(methods_and_paths(), ElementsAreArray(k.requests)) << k.to;
    if (k.result_path) {
      ASSERT_TRUE(moved->has_value()) << k.to;
      EXPECT_EQ((*moved)->path, *k.result_path);
      EXPECT_EQ((*moved)->id, file->id);  // ids stay across moves and renames
    } else {
      EXPECT_FALSE(moved->has_value());
    }
    EXPECT_EQ(s.item(file->id)->path, k.result_path.value_or("/Root/d/f.txt"));
  }
  auto move = server.requests_to("/api/v1/files/move");
  ASSERT_EQ(move.size(), 1u);
  EXPECT_EQ(move[0].body, R"({"ids":[")" + file->id + R"("],"onConflict":"fail","toParentPath":"/Root"})");
  EXPECT_EQ(server.requests_to("/api/v1/files/rename").at(0).body,
            R"({"id":")" + file->id + R"(","name":"f.txt"})");
}

TEST_F(CatalogueTest, RelocateReportsTheNameTheServerChose) {
  auto& s = server.store();
  auto file = s.put_file("/Root/a.txt", "x", 1);
  s.put_file("/Root/b.txt", "y", 1);
  // b.txt is taken, and the server answers the rename with a name of its own. relocate returns
  // that entry, so a caller that went on with the path it had asked for would point at the other
  // file.
  auto moved = signed_in().relocate(file->id, "/Root", "a.txt", "b.txt");
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->name, "b (2).txt");
}

TEST_F(CatalogueTest, RelocateDoesntRenameAfterAFailedMove) {
  auto file = server.store().put_file("/Root/d/f.txt", "x", 1);
  // /Root/missing doesn't exist, so the move gets a 404. Folder and name both change here, and a
  // rename sent all the same would leave the file as g.txt in its old folder.
  auto moved = signed_in().relocate(file->id, "/Root", "d/f.txt", "missing/g.txt");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().http_status(), 404);
  EXPECT_TRUE(server.requests_to("/api/v1/files/rename").empty());
}

TEST_F(CatalogueTest, AnEmptyMoveAnswerIsAnError) {
  // A 200 alone isn't success: move_item returns the moved entry from items, and with an empty
  // list there is none to return.
  server.inject("POST", "/api/v1/files/move", Fault::respond(200, R"({"items":[]})"));
  auto moved = signed_in().move_item("x", "/a");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "empty move response");
}

TEST_F(CatalogueTest, DeletesAnItemWithEverythingUnderIt) {
  auto& s = server.store();
  auto dir = s.mkdirs("/Root/d");
  s.put_file("/Root/d/f", "x", 1);
  auto c = signed_in();
  ASSERT_TRUE(c.delete_item(dir->id).has_value());
  EXPECT_FALSE(s.stat("/Root/d"));
  EXPECT_FALSE(s.stat("/Root/d/f"));
  // delete_item doesn't take an item that is already gone for success; a caller that may delete
  // twice has to deal with the 404.
  auto again = c.delete_item(dir->id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().http_status(), 404);
}

TEST_F(CatalogueTest, AsksForKnownContentsInChunksOf5000) {
  auto& s = server.store();
  auto early = s.put_file("/k/early", "early", 1);
  auto late = s.put_file("/k/late", "late", 1);
  std::vector<std::string> hashes;
  // 12001 is 2 * 5000 + 2001, so the last chunk is a partial one. Each number is written as 64 hex
  // digits, which with the closing NUL fills the 65 bytes and gives 12001 different hashes.
  for (int i = 0; i < 12001; ++i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    hashes.emplace_back(buf);
  }
  // One known hash lies in the first chunk and one at the very end of the third, so the result is
  // right just when the chunks' answers are joined and the last hash isn't cut off.
  hashes[17] = *early->hash;
  hashes[12000] = *late->hash;

  auto c = signed_in();
  auto known = c.known(hashes);
  ASSERT_TRUE(known.has_value()) << known.error().display();
  EXPECT_EQ(*known, (std::set<std::string>{*early->hash, *late->hash}));
  auto log = server.requests_to("/api/v1/uploads/known");
  ASSERT_EQ(log.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : log) sizes.push_back(nlohmann::json::parse(r.body)["hashes"].size());
  EXPECT_THAT(sizes, ElementsAre(5000u, 5000u, 2001u));
  EXPECT_EQ(nlohmann::json::parse(log[2].body)["hashes"].back(), *late->hash);

  server.clear_requests();
  auto none = c.known({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server.requests().empty());

  // A failing chunk ends the call; later chunks aren't sent.
  server.clear_requests();
  server.inject("POST", "/api/v1/uploads/known", Fault::respond(200, R"({"known":[]})"));
  server.inject("POST", "/api/v1/uploads/known", Fault::error(500, "internal", "boom"));
  auto failed = c.known(hashes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().http_status(), 500);
  // The first chunk was answered, but the caller gets the error and not a partial set; the third
  // chunk stays unsent.
  EXPECT_EQ(server.requests_to("/api/v1/uploads/known").size(), 2u);
}

TEST_F(CatalogueTest, FollowsTheChangeFeedAcrossPagesAndAReset) {
  server.options().page_limit = 2;
  auto& s = server.store();
  auto c = signed_in();
  auto a = s.put_file("/S/a", "1", 1);
  // The cursor is taken after a was made, so the feed reports a for its rename below and not for
  // its creation.
  auto cursor = c.latest_cursor();
  ASSERT_TRUE(cursor.has_value()) << cursor.error().display();

  auto b = s.put_file("/S/b", "2", 1);
  ASSERT_TRUE(s.rename(a->id, "a2"));
  // b is made and removed between two readings and appears in the feed as a deletion alone, by its
  // id and not by its path.
  ASSERT_TRUE(s.remove(b->id));
  s.put_file("/S/c", "3", 1);

  std::vector<std::string> changed, deleted;
  std::string at = *cursor;
  // Each page's cursor is where the next request starts. The limit of ten turns a feed that keeps
  // saying has_more into a failure instead of an endless loop.
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    auto page = c.changes(at);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    for (const auto& e : page->changes) changed.push_back(e.path);
    for (const auto& d : page->deleted) deleted.push_back(d);
    at = page->cursor;
    if (!page->has_more) break;
  }
  EXPECT_THAT(changed, ElementsAre("/S/a2", "/S/c"));
  EXPECT_THAT(deleted, ElementsAre(b->id));
  EXPECT_GE(server.requests_to("/api/v1/changes").size(), 2u);

  auto quiet = c.changes(at);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->changes.empty());
  EXPECT_FALSE(quiet->has_more);

  s.reset_history();
  // changes doesn't start over by itself when the server has lost the history: the old cursor
  // gives a 410, and the caller needs a new one.
  auto reset = c.changes(at);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().http_status(), 410);
}

// A page's entries read back as the store holds them: every field, a folder without a hash, a
// name that needs escaping.
TEST_F(CatalogueTest, AFeedPageCarriesEachEntryWhole) {
  auto& s = server.store();
  auto c = signed_in();
  auto cursor = c.latest_cursor();
  ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
  // The quotes, the backslash at the end and the tab need escaping in JSON, and é takes more than
  // one byte.
  const std::string folder = "/S/d \"q\"\\", file = folder + "/\u00e9t\u00e9\t.txt";
  ASSERT_TRUE(s.mkdirs(folder));
  ASSERT_TRUE(s.put_file(file, "summer", -5));
  auto page = c.changes(*cursor);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  std::vector<std::string> paths;
  for (const auto& e : page->changes) {
    paths.push_back(e.path);
    EXPECT_EQ(std::optional(e), s.stat(e.path)) << e.path;
  }
  // A superset is enough, since the feed may also name /S, made on the way to the folder.
  EXPECT_THAT(paths, ::testing::IsSupersetOf({folder, file}));
  EXPECT_FALSE(s.stat(folder)->hash.has_value());
}

TEST_F(CatalogueTest, KeepsTheAccountsPictureAndColour) {
  auto ann = *server.account("ann");
  ann.avatar = "k y";
  server.set_account(ann);
  auto c = signed_in();

  auto me = c.set_accent("teal");
  ASSERT_TRUE(me.has_value()) << me.error().display();
  EXPECT_EQ(me->accent, "teal");
  EXPECT_EQ(c.me()->accent, "teal");

  auto picture = c.avatar(ann.id, "k y");
  ASSERT_TRUE(picture.has_value()) << picture.error().display();
  EXPECT_EQ(*picture, "PNG of ann k y");
  // A key that isn't the account's gives a success without a picture, unlike the 500 below.
  auto none = c.avatar(ann.id, "old key");
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  // The path names user 1 outright; it has to match ann.id, or the fault isn't hit.
  server.inject("GET", "/api/v1/users/1/avatar", Fault::error(500, "internal", "boom"));
  EXPECT_EQ(c.avatar(ann.id, "k y").error().http_status(), 500);
}

TEST_F(CatalogueTest, ReportsConflictsAndListsThemWithTheirResolutions) {
  auto file = server.store().put_file("/S/f.txt", "server", 1);
  auto c = signed_in();
  auto session = c.create_upload({"/S", "f.txt", 4, 1, "fail", std::nullopt, hash_of('d')});
  ASSERT_TRUE(session.has_value()) << session.error().display();

  auto reported = c.report_conflict(file->id, session->id, "dev1", "laptop", std::string("e0"), file->etag);
  ASSERT_TRUE(reported.has_value()) << reported.error().display();
  EXPECT_EQ(reported->item_id, file->id);
  EXPECT_EQ(reported->path, "/S/f.txt");
  EXPECT_FALSE(reported->resolution);

  // The decision is made on the server's side. conflicts() asks with all=1, and the conflict is
  // still listed once it is resolved.
  ASSERT_TRUE(server.book().resolve_conflict(reported->id, "computer", 1234));
  auto list = c.conflicts();
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].resolution, "computer");
  EXPECT_EQ((*list)[0].resolved_at, 1234);

  auto unknown = c.report_conflict("nope", session->id, "dev1", "laptop", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().http_status(), 404);
}

TEST_F(CatalogueTest, HeartbeatsRegisterTheDeviceAndItsPairs) {
  auto c = signed_in();
  Heartbeat beat{"laptop", "Linux", "0.11.4", "syncing", {{"/home/ann/Docs", "/Docs", "two-way", "syncing"}},
                 {}};
  ASSERT_TRUE(c.heartbeat("dev1", beat).has_value());
  // The same id a second time updates the device instead of adding one: two beats, one entry in
  // the list.
  ASSERT_TRUE(c.heartbeat("dev1", beat).has_value());
  EXPECT_EQ(server.book().device("dev1")->beats, 2u);
  auto devices = c.devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().display();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "laptop");
  ASSERT_EQ((*devices)[0].pairs.size(), 1u);
  EXPECT_EQ((*devices)[0].pairs[0].remote_path, "/Docs");

  server.revoke_token(token);
  auto refused = c.heartbeat("dev1", beat);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 401);
}

}  // namespace
}  // namespace vesk
