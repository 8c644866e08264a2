// Move planning: moves and renames on one side carried over to the other.
#include <vector>

#include <gtest/gtest.h>

#include "planner.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using A = Action;
using namespace vesk::test;
using Plan = std::vector<Action>;

struct Pair {
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;
  bool check_case = true;

  Plan moves() const {
    PlanInput in;
    in.base = base;
    in.local = local;
    in.remote = remote;
    in.check_case = check_case;
    return planner::plan_moves(in);
  }
};

// A synced file: row, local item with its identity, server item with its id.
Pair synced(std::initializer_list<std::pair<const char*, bool>> items) {
  Pair p;
  for (auto [rel, dir] : items) {
    std::string id = std::string("id:") + rel;
    std::string fid = std::string("fid:") + rel;
    p.base.push_back(dir ? base_dir(rel, id, fid) : base_file(rel, id, "e", "h", 10, 1000, fid));
    p.local.push_back(dir ? local_dir(rel, fid) : local_file(rel, 10, 1000, std::nullopt, fid));
    p.remote.push_back(dir ? remote_dir(rel, id) : remote_file(rel, id, "e", "h"));
  }
  return p;
}

LocalItem* local_at(Pair& p, std::string_view rel) {
  for (auto& l : p.local)
    if (l.rel == rel) return &l;
  return nullptr;
}
RemoteItem* remote_at(Pair& p, std::string_view rel) {
  for (auto& r : p.remote)
    if (r.rel == rel) return &r;
  return nullptr;
}

TEST(PlannerMoves, WorkedCases) {
  Pair renamed_here = synced({{"a.txt", false}});
  local_at(renamed_here, "a.txt")->rel = "b.txt";
  EXPECT_EQ(renamed_here.moves(), (Plan{A::RemoteMove{"id:a.txt", "a.txt", "b.txt"}}));

  Pair case_on_server = synced({{"Notes", true}});
  remote_at(case_on_server, "Notes")->rel = "notes";
  EXPECT_EQ(case_on_server.moves(), (Plan{A::LocalMove{"Notes", "notes"}}));

  Pair folder_here = synced({{"docs", true}, {"docs/x.txt", false}});
  local_at(folder_here, "docs")->rel = "papers";
  local_at(folder_here, "docs/x.txt")->rel = "papers/x.txt";
  EXPECT_EQ(folder_here.moves(), (Plan{A::RemoteMove{"id:docs", "docs", "papers"}}));
}

TEST(PlannerMoves, NothingToCompareWith) {
  Pair no_rows = synced({{"a", false}});
  no_rows.base.clear();
  local_at(no_rows, "a")->rel = "b";
  EXPECT_EQ(no_rows.moves(), Plan{});

  Pair no_server = synced({{"a", false}});
  no_server.remote.clear();
  local_at(no_server, "a")->rel = "b";
  EXPECT_EQ(no_server.moves(), Plan{});

  Pair server_item_gone = synced({{"a", false}, {"k", false}});
  remote_at(server_item_gone, "a")->id = "other";
  local_at(server_item_gone, "a")->rel = "b";
  EXPECT_EQ(server_item_gone.moves(), Plan{});

  Pair other_kind = synced({{"a", false}});
  *remote_at(other_kind, "a") = remote_dir("z", "id:a");
  EXPECT_EQ(other_kind.moves(), Plan{});
}

TEST(PlannerMoves, RowsThatNeverMove) {
  Pair conflict = synced({{"a", false}});
  conflict.base[0].conflict_id = "c";
  remote_at(conflict, "a")->rel = "b";
  EXPECT_EQ(conflict.moves(), Plan{});
  local_at(conflict, "a")->rel = "c";
  EXPECT_EQ(conflict.moves(), Plan{});

  Pair root = synced({{"", true}});
  remote_at(root, "")->rel = "x";
  EXPECT_EQ(root.moves(), Plan{});
}

TEST(PlannerMoves, LocalTargetsThatDontCount) {
  // Onto a place where another item was synced, whether or not it is still there.
  Pair onto_synced = synced({{"a", false}, {"b", false}});
  onto_synced.local.erase(onto_synced.local.begin() + 1);
  local_at(onto_synced, "a")->rel = "b";
  EXPECT_EQ(onto_synced.moves(), Plan{});
  onto_synced.remote.erase(onto_synced.remote.begin() + 1);
  EXPECT_EQ(onto_synced.moves(), Plan{}) << "also when the server no longer has it";

  Pair swapped = synced({{"a", false}, {"b", false}});
  std::swap(local_at(swapped, "a")->file_id, local_at(swapped, "b")->file_id);
  EXPECT_EQ(swapped.moves(), Plan{});

  // The row's kind must match the item found by identity.
  Pair kind = synced({{"a", false}});
  *local_at(kind, "a") = local_dir("b", "fid:a");
  EXPECT_EQ(kind.moves(), Plan{});
  // A synced folder's identity on a file (its size and time those of a folder's row) either.
  Pair folder_kind = synced({{"d", true}});
  *local_at(folder_kind, "d") = local_file("f", 0, 0, std::nullopt, "fid:d");
  EXPECT_EQ(folder_kind.moves(), Plan{});

  // Two local items with one identity: the later one in the list is the one considered.
  Pair twins = synced({{"a", false}});
  local_at(twins, "a")->rel = "first";
  twins.local.push_back(local_file("second", 10, 1000, std::nullopt, "fid:a"));
  EXPECT_EQ(twins.moves(), (Plan{A::RemoteMove{"id:a", "a", "second"}}));
}

TEST(PlannerMoves, ANewFileThatGotADeletedFilesIdentityIsNoMove) {
  // old.txt deleted, new.txt created: the file system reused the identity.
  Pair reused = synced({{"old.txt", false}});
  *local_at(reused, "old.txt") = local_file("new.txt", 99, 5000, std::nullopt, "fid:old.txt");
  EXPECT_EQ(reused.moves(), Plan{});
  // Moved and then edited keeps its time or its size: still a move. A folder has neither.
  Pair resized = synced({{"a.txt", false}});
  *local_at(resized, "a.txt") = local_file("b.txt", 99, 1000, std::nullopt, "fid:a.txt");
  EXPECT_EQ(resized.moves(), (Plan{A::RemoteMove{"id:a.txt", "a.txt", "b.txt"}}));
  Pair retimed = synced({{"a.txt", false}});
  *local_at(retimed, "a.txt") = local_file("b.txt", 10, 7000, std::nullopt, "fid:a.txt");
  EXPECT_EQ(retimed.moves(), (Plan{A::RemoteMove{"id:a.txt", "a.txt", "b.txt"}}));
}

TEST(PlannerMoves, ANewFolderThatGotADeletedFoldersIdentityIsNoMove) {
  // A folder has no size or time: what was synced inside it must lie inside the new place.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> synced;
    std::vector<std::pair<const char*, const char*>> now_at;  // synced rel -> rel on disk ("" gone)
    std::vector<LocalItem> added;
    const char* server_moved_to;  // where the server moved d, or null
    Plan want;
  };
  const std::vector<Case> cases = {
      {"empty folder deleted, another made", {{"d", true}}, {{"d", "w"}}, {}, nullptr, {}},
      {"the same while the server renamed it", {{"d", true}}, {{"d", "w"}}, {}, "D", {}},
      {"its file deleted with it, the new folder holds another",
       {{"d", true}, {"d/x.txt", false}},
       {{"d", "w"}, {"d/x.txt", ""}},
       {local_file("w/y.txt", 10, 1000, std::nullopt, "fid:new")},
       nullptr,
       {}},
      {"moved with its file",
       {{"d", true}, {"d/x.txt", false}},
       {{"d", "w"}, {"d/x.txt", "w/x.txt"}},
       {},
       nullptr,
       {A::RemoteMove{"id:d", "d", "w"}}},
      {"moved with a subfolder's file",
       {{"d", true}, {"d/s", true}, {"d/s/x.txt", false}},
       {{"d", "w"}, {"d/s", "w/s"}, {"d/s/x.txt", "w/s/x.txt"}},
       {},
       nullptr,
       {A::RemoteMove{"id:d", "d", "w"}}},
      {"moved with its file while the server renamed it",
       {{"d", true}, {"d/x.txt", false}},
       {{"d", "w"}, {"d/x.txt", "w/x.txt"}},
       {},
       "D",
       {A::LocalMove{"w", "D"}}},
  };
  for (const Case& c : cases) {
    Pair p;
    for (auto [rel, dir] : c.synced) {
      Pair one = synced({{rel, dir}});
      p.base.push_back(one.base[0]);
      p.local.push_back(one.local[0]);
      p.remote.push_back(one.remote[0]);
    }
    for (auto [from, to] : c.now_at) {
      LocalItem* l = local_at(p, from);
      if (*to == '\0') {
        p.local.erase(p.local.begin() + (l - p.local.data()));
      } else {
        l->rel = to;
      }
    }
    for (const LocalItem& l : c.added) p.local.push_back(l);
    if (c.server_moved_to) {
      for (RemoteItem& r : p.remote)
        if (r.rel == "d" || r.rel.starts_with("d/")) r.rel = c.server_moved_to + r.rel.substr(1);
    }
    EXPECT_EQ(p.moves(), c.want) << c.name;
  }
}

TEST(PlannerMoves, BothSidesMoved) {
  Pair same = synced({{"a", false}});
  local_at(same, "a")->rel = "b";
  remote_at(same, "a")->rel = "b";
  EXPECT_EQ(same.moves(), Plan{});

  Pair different = synced({{"a", false}});
  local_at(different, "a")->rel = "b";
  remote_at(different, "a")->rel = "c";
  EXPECT_EQ(different.moves(), (Plan{A::LocalMove{"b", "c"}}));

  Pair deleted_here = synced({{"a", false}});
  deleted_here.local.clear();
  remote_at(deleted_here, "a")->rel = "c";
  EXPECT_EQ(deleted_here.moves(), Plan{});

  // A folder moved on both sides: the server's place wins, and what lies inside follows.
  Pair folder = synced({{"d", true}, {"d/x", false}});
  local_at(folder, "d")->rel = "e";
  local_at(folder, "d/x")->rel = "e/x";
  remote_at(folder, "d")->rel = "f";
  remote_at(folder, "d/x")->rel = "f/x";
  EXPECT_EQ(folder.moves(), (Plan{A::LocalMove{"e", "f"}}));
}

TEST(PlannerMoves, AnItemOfTheOtherKindAtTheOldPlaceIsNotTheSyncedItem) {
  // The file moved on disk and a new folder took its old name: the file's move still counts.
  Pair moved_here = synced({{"a", false}});
  local_at(moved_here, "a")->rel = "b";
  moved_here.local.push_back(local_dir("a", "fid:new"));
  EXPECT_EQ(moved_here.moves(), (Plan{A::RemoteMove{"id:a", "a", "b"}}));

  // The server moved the file, and the folder now at its old place here is another item: it
  // must not be moved in the file's place.
  Pair moved_there = synced({{"a", false}});
  *local_at(moved_there, "a") = local_dir("a", "fid:new");
  remote_at(moved_there, "a")->rel = "c";
  EXPECT_EQ(moved_there.moves(), Plan{});
}

TEST(PlannerMoves, TakenTargets) {
  Pair on_disk = synced({{"a", false}});
  remote_at(on_disk, "a")->rel = "b";
  on_disk.local.push_back(local_file("b"));
  EXPECT_EQ(on_disk.moves(), Plan{});

  Pair case_variant = synced({{"a", false}});
  remote_at(case_variant, "a")->rel = "b";
  case_variant.local.push_back(local_file("B"));
  EXPECT_EQ(case_variant.moves(), Plan{}) << "B takes b's place when case is checked";
  case_variant.check_case = false;
  EXPECT_EQ(case_variant.moves(), (Plan{A::LocalMove{"a", "b"}}));

  Pair on_server = synced({{"a", false}});
  local_at(on_server, "a")->rel = "b";
  on_server.remote.push_back(remote_file("b", "other", "e", "h"));
  EXPECT_EQ(on_server.moves(), Plan{});

  for (bool check : {true, false}) {
    Pair server_case = synced({{"a", false}});
    server_case.check_case = check;
    local_at(server_case, "a")->rel = "b";
    server_case.remote.push_back(remote_file("B", "other", "e", "h"));
    EXPECT_EQ(server_case.moves(), Plan{}) << "check_case " << check;
  }

  // The item itself and another one under the same case key: taken, whatever the list order.
  for (bool self_last : {false, true}) {
    Pair shared = synced({{"Doc", false}});
    local_at(shared, "Doc")->rel = "doc";
    RemoteItem other = remote_file("doc", "other", "e", "h");
    if (self_last)
      shared.remote.insert(shared.remote.begin(), other);
    else
      shared.remote.push_back(other);
    EXPECT_EQ(shared.moves(), Plan{}) << "server, item itself last: " << self_last;

    Pair on_disk_too = synced({{"Doc", false}});
    remote_at(on_disk_too, "Doc")->rel = "doc";
    LocalItem twin = local_file("doc", 3, 3);
    if (self_last)
      on_disk_too.local.insert(on_disk_too.local.begin(), twin);
    else
      on_disk_too.local.push_back(twin);
    EXPECT_EQ(on_disk_too.moves(), Plan{}) << "disk, item itself last: " << self_last;
  }

  // A case-only rename here finds the item itself on the server: the place is free.
  Pair own_case = synced({{"Report.txt", false}});
  local_at(own_case, "Report.txt")->rel = "report.txt";
  EXPECT_EQ(own_case.moves(), (Plan{A::RemoteMove{"id:Report.txt", "Report.txt", "report.txt"}}));
}

TEST(PlannerMoves, NoMoveUnderAFileHere) {
  // The server put folder D2 in the place of sub/sub, which is a file here now: the folder's
  // move is taken on disk, and its file can't go under a file either.
  struct Case {
    const char* what;
    const char* file_here;
    bool check_case;
  };
  for (const Case& c : {Case{"same name", "sub/sub", false}, Case{"same name, case checked", "sub/sub", true},
                        Case{"other case, case checked", "sub/Sub", true}, Case{"the folder above", "sub", false}}) {
    Pair p = synced({{"D2", true}, {"D2/b.txt", false}, {"sub", true}, {"sub/sub", true}});
    p.check_case = c.check_case;
    std::erase_if(p.local, [](const LocalItem& l) { return l.rel.starts_with("sub"); });
    std::erase_if(p.remote, [](const RemoteItem& r) { return r.rel == "sub/sub"; });
    if (std::string_view(c.file_here) != "sub") p.local.push_back(local_dir("sub", "fid:sub"));
    p.local.push_back(local_file(c.file_here, 5, 5));
    remote_at(p, "D2")->rel = "sub/sub";
    remote_at(p, "D2/b.txt")->rel = "sub/sub/b.txt";
    EXPECT_EQ(p.moves(), Plan{}) << c.what;
  }

  // A file of another case here, with case not checked, is not in the way.
  Pair p = synced({{"D2", true}, {"D2/b.txt", false}, {"sub", true}});
  p.check_case = false;
  p.local.push_back(local_file("sub/Sub", 5, 5));
  remote_at(p, "D2/b.txt")->rel = "sub/sub/b.txt";
  EXPECT_EQ(p.moves(), (Plan{A::LocalMove{"D2/b.txt", "sub/sub/b.txt"}}));
}

TEST(PlannerMoves, ServerNamesThatCantExistOnDisk) {
  for (std::string bad : {std::string(".."), std::string("x/.."), std::string("x//y"), std::string("x/"),
                          std::string("a\0b", 3)}) {
    Pair p = synced({{"x", true}, {"f", false}});
    remote_at(p, "f")->rel = bad;
    EXPECT_EQ(p.moves(), Plan{}) << bad;
  }
}

TEST(PlannerMoves, FolderMovesComeFirst) {
  // A file moved out of a folder that was itself moved: the file waits for a later call.
  Pair p = synced({{"old", true}, {"old/f", false}, {"old/g", false}, {"other", true}});
  local_at(p, "old")->rel = "new";
  local_at(p, "old/f")->rel = "other/f";
  local_at(p, "old/g")->rel = "new/g";
  EXPECT_EQ(p.moves(), (Plan{A::RemoteMove{"id:old", "old", "new"}}));

  // After the folder's move is carried out, the rows follow and the file's own move appears.
  Pair after = p;
  for (auto& b : after.base)
    if (b.rel.starts_with("old")) b.rel.replace(0, 3, "new");
  for (auto& r : after.remote)
    if (r.rel.starts_with("old")) r.rel.replace(0, 3, "new");
  EXPECT_EQ(after.moves(), (Plan{A::RemoteMove{"id:old/f", "new/f", "other/f"}}));
}

TEST(PlannerMoves, ResultFollowsTheSyncedRels) {
  Pair p = synced({{"a", false}, {"b", false}});
  local_at(p, "a")->rel = "z";
  remote_at(p, "b")->rel = "c";
  EXPECT_EQ(p.moves(), (Plan{A::RemoteMove{"id:a", "a", "z"}, A::LocalMove{"b", "c"}}));
}

TEST(PlannerMoves, DropImpliedMoves) {
  auto move = [](const char* key, const char* from, const char* to, bool folder) {
    return planner::MoveCandidate{key, A::LocalMove{from, to}, folder};
  };
  std::vector<planner::MoveCandidate> c = {
      move("a", "a", "b", true),         // the folder move itself stays
      move("a/x", "a/x", "b/x", false),  // its content follows from it
      move("c", "c", "b/y", false),      // ends inside the new place
      move("d", "a/d", "e", false),      // starts inside the old place
      move("q", "q", "a/q", true),       // a folder moving into the old place
      move("a2", "a2", "z", false),      // only a name prefix: unrelated
      move("ab", "ab", "bb", false),
  };
  planner::drop_implied_moves(c);
  std::vector<std::string> keys;
  for (const auto& m : c) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a2", "ab"}));
}

}  // namespace
}  // namespace vesk
