// A conflict from the edit on both sides to the pair back in step: planned, uploaded into a
// session left open, reported, left alone while both sides change again, resolved on the fake
// server (which applies the resolution to its store), applied here, and synced by the next
// passes. The passes are made by hand here: the server listed into the remote table, moves
// planned and carried out, then the content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/action_fixture.hpp"

namespace vesk::testing {
namespace {

struct ConflictFlow : ActionFixture {
  // The server's folder listed whole into the remote table, as the full listing does.
  void list_server() {
    auto entries = engine().api.list_tree("/sync");
    ASSERT_TRUE(entries) << entries.error().display();
    auto root = engine().api.stat("/sync");
    ASSERT_TRUE(root && *root);
    entries->insert(entries->begin(), **root);
    ASSERT_TRUE(engine().state.remote_clear());
    ASSERT_TRUE(engine().state.remote_put_all(*entries));
  }
  Gathered whole_view() {
    Gathered local = view();
    auto remote = engine().state.remote_under("/sync", "");
    EXPECT_TRUE(remote) << remote.error().display();
    std::erase_if(*remote, [](const RemoteItem& r) { return r.rel.empty(); });
    return Gathered::create(local.base_rows(), local.local_items(), std::move(*remote), {});
  }
  // One pass by hand; gives each action with its outcome.
  std::vector<std::string> pass() {
    std::vector<std::string> out;
    list_server();
    for (bool moves : {true, false}) {
      const Gathered g = whole_view();
      PlanInput in;
      in.base = g.base_rows();
      in.local = g.local_items();
      in.remote = g.remote_rows();
      for (const auto& a : moves ? planner::plan_moves(in) : planner::plan_content(in)) {
        std::ostringstream line;
        line << a << " -> " << outcome_text(engine().execute(pc(), a, g));
        out.push_back(line.str());
      }
    }
    return out;
  }
  // a.txt synced as "base", then edited on both sides: "mine" here, "theirs" on the server.
  void both_edit_synced_a() {
    write_local("p", "a.txt", "base");
    server_write("/sync/a.txt", "base");
    list_server();
    synced("a.txt", known("/sync/a.txt"));
    write_local("p", "a.txt", "mine");
    server_write("/sync/a.txt", "theirs");
  }
  std::string server_content(std::string_view path) {
    auto e = server_stat(path);
    return e ? server.store().content(e->id).value_or("") : "<none>";
  }
};

TEST_F(ConflictFlow, EachResolutionEndsInStepWithNoVersionLost) {
  struct Case {
    std::string resolution;
    bool edit_again;                     // this computer edits again while the conflict is open
    std::string here;                    // a.txt on both sides at the end
    std::optional<std::string> beside;   // "a (2).txt" on both sides at the end
    std::optional<std::string> trashed;  // this computer's version in the trash folder
  };
  const std::vector<Case> cases = {
      {"computer", false, "mine", std::nullopt, std::nullopt},
      {"server", true, "theirs, again", std::nullopt, "mine, again"},
      {"keep both", true, "theirs, again", "mine", "mine, again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    both_edit_synced_a();
    auto done = pass();
    ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(done);
    EXPECT_THAT(done[0], ::testing::HasSubstr("-> done"));
    const auto conflicts = server.book().conflicts();
    ASSERT_FALSE(conflicts.empty());
    const auto conflict = conflicts.back();
    EXPECT_TRUE(server.book().upload(conflict.upload_id)) << "the session is left open";
    EXPECT_EQ(server_content("/sync/a.txt"), "theirs") << "the session is never completed";
    EXPECT_EQ(base_row("p", "a.txt")->conflict_id, conflict.id);

    // The item is left alone while it changes again.
    if (c.edit_again) write_local("p", "a.txt", "mine, again");
    server_write("/sync/a.txt", "theirs, again");
    EXPECT_TRUE(pass().empty());

    // The user resolves it on the server; the engine hears of it.
    ASSERT_TRUE(server.resolve_conflict(conflict.id, c.resolution));
    engine().apply_resolution(conflict.id, c.resolution);
    for (int i = 0; i < 3 && !pass().empty();) ++i;

    EXPECT_EQ(read_local("a.txt"), c.here);
    EXPECT_EQ(server_content("/sync/a.txt"), c.here);
    EXPECT_EQ(local_exists("a (2).txt"), c.beside.has_value());
    if (c.beside) {
      EXPECT_EQ(read_local("a (2).txt"), *c.beside);
      EXPECT_EQ(server_content("/sync/a (2).txt"), *c.beside);
    }
    const auto in_trash = trashed();
    EXPECT_EQ(in_trash.size(), c.trashed ? 1u : 0u);
    if (c.trashed && !in_trash.empty()) {
      std::ifstream in(trash_dir() / in_trash.front());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.trashed);
    }
    EXPECT_TRUE(pass().empty()) << "the pair is in step";
    EXPECT_FALSE(base_row("p", "a.txt")->conflict_id);

    // Clean slate for the next case.
    for (const auto& e : std::filesystem::directory_iterator(local("p"))) std::filesystem::remove_all(e.path());
    for (const auto& e : std::filesystem::directory_iterator(trash_dir())) std::filesystem::remove_all(e.path());
    for (const auto& p : {"/sync/a.txt", "/sync/a (2).txt"})
      if (auto e = server_stat(p)) (void)server.store().remove(e->id);
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

// The server moves or renames the item while its conflict is open: the item at its new place is
// the conflicted one, left alone like it (fetched there, its row would take the conflict's place
// and the version here would be left behind unsynced). The answer is then applied where the item
// now lies.
TEST_F(ConflictFlow, AnItemTheServerMovesWhileItsConflictIsOpenIsAnsweredAtItsNewPlace) {
  struct Case {
    std::string resolution;
    bool into_folder;  // moved into "sub", else renamed to "b.txt"
    std::string here;
    std::optional<std::string> trashed;
    bool beside;  // "mine" kept beside it on both sides
  };
  const std::vector<Case> cases = {
      {"computer", true, "mine", std::nullopt, false}, {"computer", false, "mine", std::nullopt, false},
      {"server", true, "theirs", "mine", false},       {"server", false, "theirs", "mine", false},
      {"keep both", true, "theirs", "mine", true},     {"keep both", false, "theirs", "mine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution + (c.into_folder ? ", moved into sub" : ", renamed"));
    both_edit_synced_a();
    ASSERT_EQ(pass().size(), 1u);
    const auto conflict = server.book().conflicts().back();

    const std::string id = server_stat("/sync/a.txt")->id;
    if (c.into_folder) {
      server_mkdir("/sync/sub");
      ASSERT_TRUE(server.store().move(id, "/sync/sub"));
    } else {
      ASSERT_TRUE(server.store().rename(id, "b.txt"));
    }
    const std::string dir = c.into_folder ? "sub/" : "";
    const std::string now = dir + (c.into_folder ? "a.txt" : "b.txt");
    const std::string copy = dir + (c.into_folder ? "a (2).txt" : "b (2).txt");

    const auto waiting = pass();
    EXPECT_FALSE(local_exists(now)) << ::testing::PrintToString(waiting);
    ASSERT_TRUE(base_row("p", "a.txt"));
    EXPECT_EQ(base_row("p", "a.txt")->conflict_id, conflict.id) << "the conflict stays open";

    ASSERT_TRUE(server.resolve_conflict(conflict.id, c.resolution));
    engine().apply_resolution(conflict.id, c.resolution);
    for (int i = 0; i < 3 && !pass().empty();) ++i;

    EXPECT_FALSE(local_exists("a.txt"));
    EXPECT_EQ(read_local(now), c.here);
    EXPECT_EQ(server_content("/sync/" + now), c.here);
    EXPECT_EQ(local_exists(copy), c.beside);
    if (c.beside) {
      EXPECT_EQ(read_local(copy), "mine");
      EXPECT_EQ(server_content("/sync/" + copy), "mine");
    }
    const auto in_trash = trashed();
    EXPECT_EQ(in_trash.size(), c.trashed ? 1u : 0u) << ::testing::PrintToString(in_trash);
    if (c.trashed && in_trash.size() == 1) {
      std::ifstream in(trash_dir() / in_trash.front());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.trashed);
    }
    EXPECT_TRUE(pass().empty()) << "the pair is in step";

    for (const auto& e : std::filesystem::directory_iterator(local("p"))) std::filesystem::remove_all(e.path());
    for (const auto& e : std::filesystem::directory_iterator(trash_dir())) std::filesystem::remove_all(e.path());
    for (const auto& p : {"/sync/sub", "/sync/a.txt", "/sync/b.txt", "/sync/b (2).txt"})
      if (auto e = server_stat(p)) (void)server.store().remove(e->id);
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

}  // namespace
}  // namespace vesk::testing
