// resolve_deletes against the real engine: deletions made on this computer past the pair's limit
// are held and shown in the supervisor's status, then restored here or carried to the server as
// the user chooses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

using testing::AccountFixture;
using testing::eventually;
using testing::file_bytes;

constexpr int kSynced = 30;
constexpr int kDeleted = 21;  // one past the limit: max(30 / 2, 20)

std::string name_of(int i) {
  return fmt::format("f{:02}.txt", i);
}
std::string content_of(int i) {
  return "content " + std::to_string(i);
}

struct Case {
  std::string choice;
  int here;              // files left here afterwards
  int on_server;         // files left on the server afterwards
  std::size_t recycled;  // files in the server's recycle bin afterwards
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.choice;
}

struct ResolveDeletes : AccountFixture, ::testing::WithParamInterface<Case> {
  std::filesystem::path docs;

  void SetUp() override {
    AccountFixture::SetUp();
    real_engine = true;
    docs = dir.path("Docs");
    std::filesystem::create_directories(docs);
    for (int i = 0; i < kSynced; ++i)
      ASSERT_TRUE(server.store().put_file("/Docs/" + name_of(i), content_of(i), 1'700'000'000'000));
    save(config({pair("p1", docs, "/Docs")}));
    ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
    start();
  }

  std::optional<Status> status() { return sup->lock()->status; }
  std::optional<Hold> hold() {
    auto s = status();
    return s && !s->pairs.empty() ? s->pairs.front().hold : std::nullopt;
  }
  std::string describe() {
    auto s = status();
    return s ? s->to_pretty_text().value_or("?") : "no status";
  }
  // The files here with their own contents.
  int local_files() {
    int n = 0;
    for (int i = 0; i < kSynced; ++i) n += file_bytes(docs / name_of(i)) == content_of(i);
    return n;
  }
  int server_files() {
    int n = 0;
    for (int i = 0; i < kSynced; ++i) n += server.store().stat("/Docs/" + name_of(i)).has_value();
    return n;
  }
};

TEST_P(ResolveDeletes, AHeldDeletionIsRestoredOrCarriedToTheServer) {
  const Case& c = GetParam();
  ASSERT_TRUE(eventually([&] { return local_files() == kSynced; }, "the first sync")) << describe();
  // Paused and quiet before the deletions, so that no pass carries part of them on its own.
  invoke("set_paused", {{"paused", true}});
  ASSERT_TRUE(last.ok) << last.text;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = status();
        return s && s->paused && !s->busy;
      },
      "the engine paused"))
      << describe();
  for (int i = 0; i < kDeleted; ++i) std::filesystem::remove(docs / name_of(i));
  // A whole-pair pass queued while paused sees every deletion at once, however the watcher
  // splits them.
  invoke("sync_now");
  invoke("set_paused", {{"paused", false}});
  ASSERT_TRUE(last.ok) << last.text;
  ASSERT_TRUE(eventually([&] { return hold().has_value(); }, "the deletions held")) << describe();
  EXPECT_EQ(hold(), Hold::deletes(kDeleted));
  EXPECT_EQ(server_files(), kSynced) << "nothing deleted on the server while held";
  EXPECT_TRUE(server.store().recycle_bin().empty());

  invoke("resolve_deletes", {{"id", "p1"}, {"choice", c.choice}});
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_EQ(last.text, "null");
  ASSERT_TRUE(eventually([&] { return !hold() && local_files() == c.here && server_files() == c.on_server; },
                         "the choice carried out"))
      << describe() << "\nhere " << local_files() << ", on the server " << server_files();
  EXPECT_EQ(hold(), std::nullopt);
  const auto bin = server.store().recycle_bin();
  EXPECT_EQ(bin.size(), c.recycled);
  std::map<std::string, std::string> recycled;
  for (const auto& r : bin) recycled[r.path] = r.content;
  if (c.recycled) {
    for (int i = 0; i < kDeleted; ++i)
      EXPECT_EQ(recycled["/Docs/" + name_of(i)], content_of(i)) << name_of(i);
  }
  // The files kept stay synced on both sides.
  for (int i = kDeleted; i < kSynced; ++i) {
    EXPECT_EQ(file_bytes(docs / name_of(i)), content_of(i));
    EXPECT_TRUE(server.store().stat("/Docs/" + name_of(i)));
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, ResolveDeletes,
                         ::testing::Values(Case{"restore", kSynced, kSynced, 0},
                                           Case{"delete", kSynced - kDeleted, kSynced - kDeleted,
                                                std::size_t{kDeleted}}),
                         [](const auto& info) { return info.param.choice; });

}  // namespace
}  // namespace vesk
