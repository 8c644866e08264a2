// The fake server's parts that the randomized end-to-end run leans on: the recycle bin, what a
// conflict's resolution does to the store, faults fired at a seeded rate and stalls that end by
// themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "conflict_resolution.hpp"
#include "fake_server.hpp"
#include "support/api_support.hpp"

namespace vesk {
namespace {

using fake::Fault;

// Joins each entry's path and content, as in "/A/one.txt=1", so one comparison checks both.
// Entries stay in the bin's own order, so a caller expecting more than one sorts them first.
std::vector<std::string> bin_paths(const fake::Store& store) {
  std::vector<std::string> out;
  for (const auto& r : store.recycle_bin()) out.push_back(r.path + "=" + r.content);
  return out;
}

TEST(FakeRecycleBin, KeepsWhatTheApiDeletedButNotAnotherDevicesDeletions) {
  fake::Store store;
  store.put_file("/A/one.txt", "1", 0);
  store.put_file("/A/sub/two.txt", "2", 0);
  store.put_file("/B/three.txt", "3", 0);
  // Passing true is what sends the removed files to the bin. The folder goes in as its files, each
  // under its full path, with no entry for /A itself. The plain remove below stands for another
  // device's deletion and leaves nothing there.
  ASSERT_TRUE(store.remove(store.stat("/A")->id, true));
  ASSERT_TRUE(store.remove(store.stat("/B/three.txt")->id));
  auto paths = bin_paths(store);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/A/one.txt=1", "/A/sub/two.txt=2"}));
}

TEST(FakeStore, AFolderPutInPlaceOfADeletedOneIsOneFeedPage) {
  fake::Store store;
  store.put_file("/P/old/x.txt", "1", 0);
  store.put_file("/P/new/y.txt", "2", 0);
  // Both ids are read before the swap, because afterwards /P/old leads to the other folder and
  // /P/new to nothing. The cursor comes after the setup, so the page read from it starts at the
  // swap.
  const auto old_id = store.stat("/P/old")->id;
  const auto new_id = store.stat("/P/new")->id;
  const auto cursor = store.latest_cursor();
  ASSERT_TRUE(store.put_in_place_of(new_id, old_id));
  EXPECT_EQ(store.stat("/P/old")->id, new_id);
  EXPECT_EQ(store.content(store.stat("/P/old/y.txt")->id), "2");
  EXPECT_FALSE(store.stat("/P/new"));
  const auto page = store.changes_since(cursor, 100).value();
  EXPECT_NE(std::find(page.deleted.begin(), page.deleted.end(), old_id), page.deleted.end());
  EXPECT_TRUE(std::any_of(page.changes.begin(), page.changes.end(), [&](const Entry& e) { return e.id == new_id; }));
  // The folder with new_id now sits at /P/old, inside /P, so this move would put /P within itself
  // and must be refused.
  EXPECT_FALSE(store.put_in_place_of(store.stat("/P")->id, new_id)) << "a folder in place of what it holds";
}

// One row of the table below: an answer to the conflict, and the state of the folder and the bin
// that it must lead to.
struct Resolution {
  const char* answer;
  // Another device deleted the item and made a new file at its path before the resolution.
  bool replaced;
  const char* item_after;                 // the content at the item's path after the resolution
  // Names only, without the folder's path.
  std::vector<std::string> beside;        // other files in its folder afterwards
  std::vector<std::string> recycled;
};

TEST(FakeResolution, ActsOnTheStore) {
  const Resolution cases[] = {
      {"computer", false, "mine", {}, {"/F/a.txt=theirs"}},
      {"server", false, "theirs", {}, {}},
      {"keep both", false, "theirs", {"a (2).txt"}, {}},
      // The new file's version isn't lost either when this computer's takes its path.
      {"computer", true, "mine", {}, {"/F/a.txt=newer"}},
      {"server", true, "newer", {}, {}},
      {"keep both", true, "newer", {"a (2).txt"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.replaced ? ", replaced" : ""));
    fake::Store store;
    fake::SyncBook book;
    const auto item = store.put_file("/F/a.txt", "theirs", 0).value();
    fake::Placement where{"/F", "a.txt", 0, "fail", std::nullopt};
    // The size 4 is the length of "mine", so part 0 alone completes the upload that holds this
    // computer's version.
    const auto session = book.open_upload(where, 4, "unused", 1024);
    ASSERT_TRUE(book.put_part(session.id, 0, std::make_shared<const std::string>("mine")));
    const auto conflict = book.add_conflict(item.id, "/F/a.txt", session.id, "dev");
    // This comes after the conflict is recorded, so the conflict still carries the id of the
    // removed item while "newer" sits at its path. The plain remove keeps "theirs" out of the bin,
    // which is why the "computer" row expects only "newer" there.
    if (c.replaced) {
      ASSERT_TRUE(store.remove(item.id));
      ASSERT_TRUE(store.put_file("/F/a.txt", "newer", 0));
    }
    fake::apply_resolution(store, book, conflict, c.answer);
    EXPECT_EQ(store.content(store.stat("/F/a.txt")->id), c.item_after);
    std::vector<std::string> beside;
    for (const auto& e : store.children(store.stat("/F")->id))
      if (e.name != "a.txt") beside.push_back(e.name);
    EXPECT_EQ(beside, c.beside);
    EXPECT_EQ(bin_paths(store), c.recycled);
    // Every answer ends the upload session, also "server", which makes no use of its content.
    EXPECT_FALSE(book.upload(session.id).has_value());
  }
}

// Each test gets its own server, so faults and recorded requests don't carry over from one test to
// the next.
class FakeFaults : public ::testing::Test {
 protected:
  testing::NoProxyEnv no_proxy;
  fake::FakeServer server;

  // Sends n requests one after another, so position i in the result belongs to request i. A
  // request without any answer counts as -1.
  std::vector<int> statuses(int n) {
    httplib::Client client("127.0.0.1", server.port());
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      auto res = client.Get("/api/v1/info");
      out.push_back(res ? res->status : -1);
    }
    return out;
  }
};

TEST_F(FakeFaults, ARateFaultHitsSomeRequestsTheSameWayForTheSameSeed) {
  server.seed_faults(7);
  // The path is matched as a pattern: the dot has to stand for the "f" of "info" for any of these
  // requests to be hit.
  server.inject_at_rate("GET", "/api/v1/in.o", Fault::error(503, "unavailable", "later"), 0.5);
  const auto first = statuses(40);
  // Seeding again restarts the random draws but leaves the fault in place, so the next 40 requests
  // must meet the same hits in the same order.
  server.seed_faults(7);
  EXPECT_EQ(statuses(40), first);
  const auto hit = std::count(first.begin(), first.end(), 503);
  EXPECT_GT(hit, 0);
  EXPECT_LT(hit, 40);  // never used up, never every request
  server.clear_faults();
  EXPECT_EQ(statuses(3), (std::vector<int>{200, 200, 200}));
}

TEST_F(FakeFaults, AStallReleasedAfterADelayAnswersWithoutARelease) {
  // The fault is used up by one request: the first gets 503 once the 20 ms are over, the second
  // the normal 200.
  server.inject("GET", "/api/v1/info", Fault::stall().released_after(std::chrono::milliseconds(20)));
  EXPECT_EQ(statuses(2), (std::vector<int>{503, 200}));
}

TEST_F(FakeFaults, ADelayAnswersAsUsualAfterIt) {
  server.inject("GET", "/api/v1/info", Fault::delay(std::chrono::milliseconds(20)));
  EXPECT_EQ(statuses(2), (std::vector<int>{200, 200}));
  // The delayed request is recorded once, like the one after it.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(FakeFaults, AFaultForOneQueryValueLetsOthersBy) {
  // Requests with another id, or none, pass without using up the fault. It waits for the first
  // id=b, and the second id=b is answered normally again.
  server.inject_for("GET", "/api/v1/info", "id", "b", Fault::error(503, "unavailable", "later"));
  httplib::Client client("127.0.0.1", server.port());
  std::vector<int> got;
  for (const char* target : {"/api/v1/info?id=a", "/api/v1/info", "/api/v1/info?id=b", "/api/v1/info?id=b"}) {
    auto res = client.Get(target);
    got.push_back(res ? res->status : -1);
  }
  EXPECT_EQ(got, (std::vector<int>{200, 200, 503, 200}));
}

}  // namespace
}  // namespace vesk
