// Content planning: the decision tables cell by cell, then the situations around them (folders
// deleted on one side, first sync, backup, restore, case clashes, unsafe server names).
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "planner.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using A = Action;
using namespace vesk::test;
using Plan = std::vector<Action>;

// In the tables the first letter is the local side and the second the server side. C means the
// item's numbers or etag moved while its content hash is still the recorded one, which is why C
// alone never makes a transfer necessary.
constexpr Change G = Change::Gone, S = Change::Same, C = Change::SameContent, X = Change::Changed;
constexpr Mode kTwoWay = Mode::TwoWay, kBackup = Mode::Backup;

// Tests fill this by position as {base, local, remote, mode}, so a field added or moved among the
// first four changes what existing initialisers mean. The defaults give a two-way merge.
struct Input {
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
  bool restore = false;
  // With the largest possible limit no plan is held back, so the deletions expected here show up
  // as themselves and not as one HoldDeletes.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();

  // Builds a new PlanInput on each call, so a test can edit one Input and plan it again. Case
  // checking is on for each of these plans; a test that needs it off has to fill a PlanInput
  // itself.
  Plan plan() const {
    PlanInput in;
    in.base = base;
    in.local = local;
    in.remote = remote;
    in.mode = mode;
    in.first_sync = first_sync;
    in.restore = restore;
    in.delete_limit = limit;
    in.check_case = true;
    return planner::plan_content(in);
  }
};

// How the server's hash relates in the cells where both sides changed.
enum class RHash { Own, EqualsLocal, Missing };

// One synced file "f" whose local and server sides show the given changes.
Input file_cell(Mode mode, Change lc, Change rc, bool restore, bool local_only, RHash rhash) {
  // The base row is the fixed point: item i1, etag e1, hash h0, numbers 10 and 1000. Both switches
  // below express a change only as a difference from it.
  Input in;
  in.mode = mode;
  in.restore = restore;
  in.base.push_back(with(base_file("f", "i1", "e1", "h0", 10, 1000), [&](BaseItem& b) { b.local_only = local_only; }));
  // The unchanged file carries no hash because its numbers match the row. The other two have 2000
  // in place of 1000, and then the hash decides: h0 is the same content, hL is an edit. Gone falls
  // to the default and adds no item.
  switch (lc) {
    case S: in.local.push_back(local_file("f", 10, 1000)); break;
    case C: in.local.push_back(local_file("f", 10, 2000, "h0")); break;
    case X: in.local.push_back(local_file("f", 10, 2000, "hL")); break;
    default: break;
  }
  std::optional<RemoteItem> r;
  // The etag tells that something happened on the server and the hash whether the content did: e2
  // with h0 is SameContent, e2 with hR is Changed. Since hR differs from hL, a cell changed on
  // both sides holds different contents unless rhash overrides it.
  switch (rc) {
    case S: r = remote_file("f", "i1", "e1", "h0"); break;
    case C: r = remote_file("f", "i1", "e2", "h0"); break;
    case X: r = remote_file("f", "i1", "e2", "hR"); break;
    default: break;
  }
  // The override applies to whichever server item exists, not only to a changed one: X/S with
  // EqualsLocal has the recorded etag e1 but hash hL. When the server side is gone, rhash has no
  // effect.
  if (r) {
    if (rhash == RHash::EqualsLocal) r->hash = "hL";
    if (rhash == RHash::Missing) r->hash.reset();
    in.remote.push_back(*r);
  }
  return in;
}

struct FileCell {
  Change lc, rc;
  bool restore, local_only;
  RHash rhash;
  Plan want;
};

// Used only as the failure message, for example "Changed" style names joined by a slash and
// followed by the options that are set, so that a failing row can be found in its table.
std::string cell_name(Change lc, Change rc, bool restore, bool local_only, RHash rhash) {
  std::string s = std::string(change_name(lc)) + "/" + std::string(change_name(rc));
  if (restore) s += " restore";
  if (local_only) s += " local_only";
  if (rhash == RHash::EqualsLocal) s += " same hashes";
  if (rhash == RHash::Missing) s += " server without hash";
  return s;
}

// Uses EXPECT and not ASSERT, so one run reports each wrong cell of a table and not just the
// first.
void check_file_cells(Mode mode, const std::vector<FileCell>& cells) {
  for (const auto& c : cells) {
    Plan got = file_cell(mode, c.lc, c.rc, c.restore, c.local_only, c.rhash).plan();
    EXPECT_EQ(got, c.want) << cell_name(c.lc, c.rc, c.restore, c.local_only, c.rhash);
  }
}

// These expected actions repeat the path "f" and the id "i1" that file_cell builds in; the two
// have to change together.
const Action kForget = A::Forget{"f"};
const Action kRemoteDelete = A::RemoteDelete{"f", "i1"};
const Action kLocalDelete = A::LocalDelete{"f"};
const Action kLink = A::Link{"f", "i1"};
// The flag says whether the local file goes to the Trash before the download takes its place. It
// is false where no local file exists or where the local content is still the synced one.
Action download(bool trash) { return A::Download{"f", "i1", trash}; }
// With no arguments this is a new item on the server. An id in replace overwrites that item, and
// if_match adds the etag the server item is expected to have. The path comes last in the action
// although it is fixed here.
Action upload(OptText replace = std::nullopt, OptText if_match = std::nullopt) {
  return A::Upload{std::move(replace), std::move(if_match), "f"};
}

// The first sixteen rows are the full four by four grid; the rest vary one option at a time. An
// edit beats a deletion in both directions: G/X downloads and X/G uploads as a new item. A touched
// but equal file is no edit, so C/G still deletes. An overwrite carries the etag just seen on the
// server, not the recorded one: X/C expects e2. When both sides changed, the hashes choose: hL
// against hR is a conflict, hL twice is a link, and no server hash asks for a comparison.
TEST(PlannerTables, TwoWaySyncedFile) {
  const RHash o = RHash::Own;
  check_file_cells(kTwoWay, {
      {G, G, false, false, o, {kForget}},
      {G, S, false, false, o, {kRemoteDelete}},
      {G, C, false, false, o, {kRemoteDelete}},
      {G, X, false, false, o, {download(false)}},
      {S, G, false, false, o, {kLocalDelete}},
      {S, S, false, false, o, {}},
      {S, C, false, false, o, {kLink}},
      {S, X, false, false, o, {download(false)}},
      {C, G, false, false, o, {kLocalDelete}},
      {C, S, false, false, o, {kLink}},
      {C, C, false, false, o, {kLink}},
      {C, X, false, false, o, {download(false)}},
      {X, G, false, false, o, {upload()}},
      {X, S, false, false, o, {upload("i1", "e1")}},
      {X, C, false, false, o, {upload("i1", "e2")}},
      {X, X, false, false, o, {A::Conflict{"f", "i1"}}},
      {X, X, false, false, RHash::EqualsLocal, {kLink}},
      {X, X, false, false, RHash::Missing, {A::Compare{"f", "i1"}}},
      // The user restores what was deleted here; the server's own deletions stay.
      {G, G, true, false, o, {kForget}},
      {G, S, true, false, o, {download(false)}},
      {G, C, true, false, o, {download(false)}},
      {G, X, true, false, o, {download(false)}},
      {S, G, true, false, o, {kLocalDelete}},
      // A row kept after a conflict resolution sends the local file to the Trash first.
      {S, X, false, true, o, {download(true)}},
      {C, X, false, true, o, {download(true)}},
      {G, X, false, true, o, {download(false)}},
      {X, S, false, true, o, {upload("i1", "e1")}},
  });
}

// In backup mode the local side decides. G/X deletes the server item despite its edit, S/G uploads
// the file again, and S/X does nothing. Overwrites pass the id without an etag, so a change on the
// server doesn't stop them. Equal hashes still save the upload, as in X/S with hL on both sides.
// Restore turns only the rows deleted here into downloads; S/G stays an upload.
TEST(PlannerTables, BackupSyncedFile) {
  const RHash o = RHash::Own;
  check_file_cells(kBackup, {
      {G, G, false, false, o, {kForget}},
      {G, S, false, false, o, {kRemoteDelete}},
      {G, C, false, false, o, {kRemoteDelete}},
      {G, X, false, false, o, {kRemoteDelete}},
      {S, G, false, false, o, {upload()}},
      {S, S, false, false, o, {}},
      {S, C, false, false, o, {kLink}},
      {S, X, false, false, o, {}},
      {C, G, false, false, o, {upload()}},
      {C, S, false, false, o, {kLink}},
      {C, C, false, false, o, {kLink}},
      {C, X, false, false, o, {kLink}},
      {X, G, false, false, o, {upload()}},
      {X, S, false, false, o, {upload("i1")}},
      {X, C, false, false, o, {upload("i1")}},
      {X, X, false, false, o, {upload("i1")}},
      {X, S, false, false, RHash::EqualsLocal, {kLink}},
      {X, X, false, false, RHash::EqualsLocal, {kLink}},
      {X, X, false, false, RHash::Missing, {upload("i1")}},
      {G, S, true, false, o, {download(false)}},
      {G, C, true, false, o, {download(false)}},
      {G, X, true, false, o, {download(false)}},
      {S, G, true, false, o, {upload()}},
      {S, X, false, true, o, {}},
  });
}

TEST(PlannerTables, KindChangeAndOpenConflict) {
  // A change of kind gets this one problem in both modes: no deletion or transfer is planned for
  // the path.
  const Action problem = A::Problem{"f", "changed between a file and a folder"};
  for (Mode mode : {kTwoWay, kBackup}) {
    Input local_dir_now{{base_file("f", "i1", "e1", "h0")}, {local_dir("f")}, {remote_file("f", "i1", "e1", "h0")},
                        mode};
    EXPECT_EQ(local_dir_now.plan(), (Plan{problem}));
    // The server folder has another id, i9, so the synced item i1 is gone and something else sits
    // at its path. The expected problem shows that this occupant counts; looking up i1 alone would
    // suggest a plain deletion.
    Input server_dir_now{{base_file("f", "i1", "e1", "h0")}, {local_file("f")}, {remote_dir("f", "i9")}, mode};
    EXPECT_EQ(server_dir_now.plan(), (Plan{problem}));
    Input folder_became_file{{base_dir("f", "i1")}, {local_file("f")}, {remote_dir("f", "i1")}, mode};
    EXPECT_EQ(folder_became_file.plan(), (Plan{problem}));
    // Nothing is on disk here, so this would look like a folder deleted locally. The server now
    // has a file under the folder's id, and that must give neither a RemoteDelete nor a download.
    Input gone_here_file_there{{base_dir("f", "i1")}, {}, {remote_file("f", "i1", "e", "h")}, mode};
    EXPECT_EQ(gone_here_file_there.plan(), (Plan{problem}));
  }
  // An open conflict leaves the item alone whatever happened on either side.
  for (Change lc : {G, S, X})
    for (Change rc : {G, S, X}) {
      // The same nine cells without the conflict id would give forgets, deletions, transfers and a
      // conflict. Setting the id on the base row alone has to silence them all.
      Input in = file_cell(kTwoWay, lc, rc, false, false, RHash::Own);
      in.base[0].conflict_id = "c1";
      EXPECT_EQ(in.plan(), (Plan{})) << change_name(lc) << "/" << change_name(rc);
    }
}

// Table F: a synced folder "d", with a child "d/k" that is or isn't kept.
TEST(PlannerTables, SyncedFolder) {
  struct Case {
    const char* what;
    Mode mode;
    bool local, server, restore;
    // ServerOnly and LocalOnly children have no base row, so they count as new. SyncedUnchanged
    // has a row and is present on whichever sides still have the folder.
    enum Child { None, ServerOnly, LocalOnly, SyncedUnchanged } child;
    Plan want;
  };
  const Action local_mkdir = A::LocalMkdir{"d", "i1"};
  const Action remote_delete = A::RemoteDelete{"d", "i1"};
  const Action remote_mkdir = A::RemoteMkdir{"d"};
  const Action local_delete = A::LocalDelete{"d"};
  const Action get_child = A::Download{"d/k", "k1", false};
  const Action put_child = A::Upload{kNone, kNone, "d/k"};
  // For a folder missing on one side the child decides. In two-way mode a new child on the
  // remaining side brings the folder back, with the mkdir ahead of the transfer into it. An
  // unchanged child would be deleted anyway, so the folder's single deletion covers it. Backup
  // doesn't count a server-only child as a reason to keep the folder, so there the deletion
  // stands.
  const Case cases[] = {
      {"gone on both sides", kTwoWay, false, false, false, Case::None, {A::Forget{"d"}}},
      {"gone on both sides, backup", kBackup, false, false, false, Case::None, {A::Forget{"d"}}},
      {"deleted here", kTwoWay, false, true, false, Case::None, {remote_delete}},
      {"deleted here with an unchanged file", kTwoWay, false, true, false, Case::SyncedUnchanged, {remote_delete}},
      {"deleted here, new file on the server", kTwoWay, false, true, false, Case::ServerOnly,
       {local_mkdir, get_child}},
      {"deleted here, restore", kTwoWay, false, true, true, Case::None, {local_mkdir}},
      {"deleted here, backup", kBackup, false, true, false, Case::None, {remote_delete}},
      {"deleted here, backup, new file on the server", kBackup, false, true, false, Case::ServerOnly,
       {remote_delete}},
      {"deleted here, backup, restore", kBackup, false, true, true, Case::None, {local_mkdir}},
      {"deleted on the server", kTwoWay, true, false, false, Case::None, {local_delete}},
      {"deleted on the server with an unchanged file", kTwoWay, true, false, false, Case::SyncedUnchanged,
       {local_delete}},
      {"deleted on the server, new file here", kTwoWay, true, false, false, Case::LocalOnly,
       {remote_mkdir, put_child}},
      {"deleted on the server, restore changes nothing", kTwoWay, true, false, true, Case::None, {local_delete}},
      {"deleted on the server, backup", kBackup, true, false, false, Case::None, {remote_mkdir}},
      {"present on both sides", kTwoWay, true, true, false, Case::None, {}},
      {"present on both sides, backup", kBackup, true, true, false, Case::None, {}},
  };
  for (const auto& c : cases) {
    Input in;
    in.mode = c.mode;
    in.restore = c.restore;
    in.base.push_back(base_dir("d", "i1"));
    if (c.local) in.local.push_back(local_dir("d"));
    if (c.server) in.remote.push_back(remote_dir("d", "i1"));
    // A synced child is added only to the sides where the folder exists, because a file can't be
    // present inside a folder that is missing.
    switch (c.child) {
      case Case::ServerOnly: in.remote.push_back(remote_file("d/k", "k1", "ek", "hk")); break;
      case Case::LocalOnly: in.local.push_back(local_file("d/k", 5, 5, "hk")); break;
      case Case::SyncedUnchanged:
        in.base.push_back(base_file("d/k", "k1", "ek", "hk", 5, 5));
        if (c.local) in.local.push_back(local_file("d/k", 5, 5));
        if (c.server) in.remote.push_back(remote_file("d/k", "k1", "ek", "hk"));
        break;
      case Case::None: break;
    }
    EXPECT_EQ(in.plan(), c.want) << c.what;
  }
}

// Table N: "n" has no synced row.
TEST(PlannerTables, NoSyncedRow) {
  enum Side { None, File, Dir };
  // Each row holds two expected plans because it is run once per mode with the same first_sync
  // setting.
  struct Case {
    const char* what;
    Side local, server;
    bool same_content, server_hash;
    FirstSync first;
    Plan two_way, backup;
  };
  const Action link = A::Link{"n", "r1"};
  const Action problem = A::Problem{"n", "a file and a folder have the same name here and on the server"};
  // Backup overwrites the server file by id and without an etag, whatever first_sync says; the
  // four rows with different files all expect this.
  const Action backup_replace = A::Upload{"r1", kNone, "n"};
  const auto M = FirstSync::Merge, CW = FirstSync::ComputerWins, SW = FirstSync::ServerWins;
  // With no row there is nothing to tell which side changed, so only content and first_sync can
  // decide. Equal hashes link under merge and server-wins alike. For different files, merge plans
  // a conflict, or a comparison if the server has no hash. Computer-wins overwrites r1 only while
  // its etag is er, and server-wins downloads with the trash flag set, since the local file was
  // never uploaded. A server-only item is fetched in two-way mode and ignored in backup.
  const Case cases[] = {
      {"new local folder", Dir, None, false, true, M, {A::RemoteMkdir{"n"}}, {A::RemoteMkdir{"n"}}},
      {"new local file", File, None, false, true, M, {A::Upload{kNone, kNone, "n"}}, {A::Upload{kNone, kNone, "n"}}},
      {"folder here, file there", Dir, File, false, true, M, {problem}, {problem}},
      {"file here, folder there", File, Dir, false, true, M, {problem}, {problem}},
      {"folder on both sides", Dir, Dir, false, true, M, {link}, {link}},
      {"same file on both sides", File, File, true, true, M, {link}, {link}},
      {"same file, server-wins", File, File, true, true, SW, {link}, {link}},
      {"different files, merge", File, File, false, true, M, {A::Conflict{"n", "r1"}}, {backup_replace}},
      {"different files, merge, server without hash", File, File, false, false, M, {A::Compare{"n", "r1"}},
       {backup_replace}},
      {"different files, computer-wins", File, File, false, true, CW, {A::Upload{"r1", "er", "n"}},
       {backup_replace}},
      {"different files, server-wins", File, File, false, true, SW, {A::Download{"n", "r1", true}},
       {backup_replace}},
      {"new server folder", None, Dir, false, true, M, {A::LocalMkdir{"n", "r1"}}, {}},
      {"new server file", None, File, false, true, M, {A::Download{"n", "r1", false}}, {}},
      {"new server file, server-wins", None, File, false, true, SW, {A::Download{"n", "r1", false}}, {}},
  };
  for (const auto& c : cases) {
    for (Mode mode : {kTwoWay, kBackup}) {
      Input in;
      in.mode = mode;
      in.first_sync = c.first;
      // The local hash is "hl" in each file row. The server gets "hl" for the same content, "hr"
      // for different content, or no hash at all, which is what separates a link, a conflict and a
      // comparison.
      if (c.local == File) in.local.push_back(local_file("n", 4, 4, "hl"));
      if (c.local == Dir) in.local.push_back(local_dir("n"));
      if (c.server == File)
        in.remote.push_back(remote_file("n", "r1", "er", c.server_hash ? OptText(c.same_content ? "hl" : "hr") : kNone));
      if (c.server == Dir) in.remote.push_back(remote_dir("n", "r1"));
      EXPECT_EQ(in.plan(), mode == kTwoWay ? c.two_way : c.backup)
          << c.what << (mode == kTwoWay ? " (two-way)" : " (backup)");
    }
  }
  // A local file the engine didn't hash can't be shown equal: a conflict, not a link.
  Input unhashed{{}, {local_file("n", 4, 4)}, {remote_file("n", "r1", "er", "hl")}};
  EXPECT_EQ(unhashed.plan(), (Plan{A::Conflict{"n", "r1"}}));
}

TEST(PlannerContent, ServerNamesThatCantExistOnDisk) {
  const std::string reason = "the name not a valid name";
  struct Case {
    std::string rel;
    bool dir;
  };
  // The bad part may be the whole name, a leading, middle or last component, or an empty component
  // made by a slash at either end or by two in a row. The name with a NUL byte needs its explicit
  // length of 3; as a plain literal it would end after "a".
  const Case cases[] = {{"..", false}, {".", true}, {"x/..", false}, {"x/.", true}, {"x/", false},
                        {"/x", false}, {"x//y", true}, {"x/../y", false}, {std::string("a\0b", 3), false},
                        {"../../etc/passwd", false}};
  for (const auto& c : cases) {
    Input in;
    // The folder "x" is synced and unchanged on both sides, so it adds no action and the bad
    // item's problem has to be the entire plan.
    in.local.push_back(local_dir("x"));
    in.base.push_back(base_dir("x", "ix"));
    in.remote.push_back(remote_dir("x", "ix"));
    in.remote.push_back(c.dir ? remote_dir(c.rel, "bad") : remote_file(c.rel, "bad", "e", "h"));
    EXPECT_EQ(in.plan(), (Plan{A::Problem{c.rel, reason}})) << c.rel;
    in.mode = kBackup;
    // Backup doesn't bring new server items to disk, so the name is never used here and there is
    // nothing to report.
    EXPECT_EQ(in.plan(), (Plan{})) << c.rel << " (backup)";
  }
  // A synced row under such a name gets the same problem where the server's side would be
  // written to disk: a changed file, a folder brought back.
  for (const char* rel : {"x/..", "../up"}) {
    // This is the S/X cell, etag e1 to e2 and hash h0 to h2, which under an ordinary name would be
    // a download over the local file.
    Input changed{{base_file(rel, "f", "e1", "h0", 10, 1000)}, {local_file(rel, 10, 1000)},
                  {remote_file(rel, "f", "e2", "h2")}};
    EXPECT_EQ(changed.plan(), (Plan{A::Problem{rel, reason}})) << rel;
    // With restore set, a folder missing here and present on the server would normally be a
    // LocalMkdir, so this covers creating a folder as well as writing a file.
    Input restored{{base_dir(rel, "d")}, {}, {remote_dir(rel, "d")}};
    restored.restore = true;
    EXPECT_EQ(restored.plan(), (Plan{A::Problem{rel, reason}})) << rel;
  }
}

TEST(PlannerContent, PairRootGetsNothing) {
  // The ids root and root2 differ, which must not matter: the empty path is the pair itself and
  // gets no action.
  Input in{{base_dir("", "root")}, {local_dir("")}, {remote_dir("", "root2")}};
  EXPECT_EQ(in.plan(), (Plan{}));
  // An ordinary folder that is missing on both sides would be forgotten. The root's row has to
  // stay.
  Input missing{{base_dir("", "root")}, {}, {}};
  EXPECT_EQ(missing.plan(), (Plan{}));
  // The root takes part in no case group either.
  Input with_items{{}, {local_dir("")}, {remote_file("A", "a1", "e", "h")}};
  EXPECT_EQ(with_items.plan(), (Plan{A::Download{"A", "a1", false}}));
}

// Two-way: a folder deleted on one side is only deleted on the other when nothing under it
// needs keeping.
TEST(PlannerContent, FolderDeletedHereWhileTheServerChangedInside) {
  Input in;
  // Only d/b differs on the server, eb2 against eb, and that one change decides what happens to
  // the folders above it.
  in.base = {base_dir("d", "D"), base_file("d/a", "A", "ea", "ha"), base_file("d/b", "B", "eb", "hb"),
             base_dir("d/s", "S"), base_file("d/s/c", "C", "ec", "hc")};
  in.remote = {remote_dir("d", "D"), remote_file("d/a", "A", "ea", "ha"), remote_file("d/b", "B", "eb2", "hb2"),
               remote_dir("d/s", "S"), remote_file("d/s/c", "C", "ec", "hc")};
  // The folder d comes back because d/b must be downloaded into it. The subfolder d/s has nothing
  // to keep, so one deletion covers it and d/s/c, while d/a is deleted alone. The order matters
  // too: the folder is created first, then the deletions run, then the transfer.
  EXPECT_EQ(in.plan(), (Plan{A::LocalMkdir{"d", "D"}, A::RemoteDelete{"d/s", "S"}, A::RemoteDelete{"d/a", "A"},
                             A::Download{"d/b", "B", false}}));
  // Nothing changed inside: one deletion stands for the folder.
  in.remote[2] = remote_file("d/b", "B", "eb", "hb");
  EXPECT_EQ(in.plan(), (Plan{A::RemoteDelete{"d", "D"}}));
}

TEST(PlannerContent, FolderDeletedOnTheServerWhileAFileWasAddedHere) {
  Input in;
  in.base = {base_dir("d", "D"), base_file("d/a", "A", "ea", "ha"), base_dir("d/s", "S"),
             base_file("d/s/c", "C", "ec", "hc")};
  // Only d/s/new has no base row. It lies two levels down, so both d and d/s are needed on the
  // server again before it can be uploaded.
  in.local = {local_dir("d"), local_file("d/a"), local_dir("d/s"), local_file("d/s/c"), local_file("d/s/new", 1, 1, "hn")};
  EXPECT_EQ(in.plan(), (Plan{A::RemoteMkdir{"d"}, A::RemoteMkdir{"d/s"}, A::LocalDelete{"d/s/c"},
                             A::LocalDelete{"d/a"}, A::Upload{kNone, kNone, "d/s/new"}}));
  // A file changed here is kept the same way.
  in.local.pop_back();
  // The new file was dropped just above, and d/a now has other numbers and hash ha2, an edit the
  // server's deletion must not discard. Nothing in d/s needs keeping any more, so it collapses
  // into one LocalDelete while d is recreated.
  in.local[1] = local_file("d/a", 11, 2000, "ha2");
  EXPECT_EQ(in.plan(), (Plan{A::RemoteMkdir{"d"}, A::LocalDelete{"d/s"}, A::Upload{kNone, kNone, "d/a"}}));
  // With d/a back to its synced state nothing holds the folder, and a single deletion replaces the
  // separate ones.
  in.local[1] = local_file("d/a");
  EXPECT_EQ(in.plan(), (Plan{A::LocalDelete{"d"}}));
}

TEST(PlannerContent, OpenConflictKeepsItsFolders) {
  Input in;
  in.base = {base_dir("d", "D"), with(base_file("d/a", "A", "ea", "ha"), [](BaseItem& b) { b.conflict_id = "c"; }),
             base_file("d/b", "B", "eb", "hb")};
  in.remote = {remote_dir("d", "D"), remote_file("d/a", "A", "ea", "ha"), remote_file("d/b", "B", "eb", "hb")};
  // Nothing is planned for d/a itself, yet an item without an action counts as staying. Deleting d
  // on the server would take the conflicted file with it, so d is recreated here and only d/b is
  // deleted.
  EXPECT_EQ(in.plan(), (Plan{A::LocalMkdir{"d", "D"}, A::RemoteDelete{"d/b", "B"}}));
}

// The server moved an item whose conflict is open: at its new place it is left alone too, whatever
// lies there, or the row recorded there would take the conflict's place.
TEST(PlannerContent, AnItemUnderAnOpenConflictElsewhereIsLeftAlone) {
  // The open conflict is recorded at "a" under id i1, and the server now lists i1 at "s/a". The
  // link between the two is the id, not the path.
  const BaseItem open = with(base_file("a", "i1", "e1", "h1"), [](BaseItem& b) { b.conflict_id = "c"; });
  const RemoteItem moved = remote_file("s/a", "i1", "e2", "h2");
  struct Case {
    const char* what;
    std::vector<BaseItem> base;
    std::vector<LocalItem> local;
  };
  // Judged by path alone, these would lead to a download, a conflict, a link, and a change to
  // another item's row. The id i1 has to be recognised before any of those decisions is made.
  const Case cases[] = {
      {"nothing there here", {open}, {}},
      {"another file there here", {open}, {local_file("s/a", 10, 1000, "h3")}},
      {"the same content there here", {open}, {local_file("s/a", 10, 1000, "h2")}},
      {"another item's synced row there", {open, base_file("s/a", "i2", "e9", "h9")}, {local_file("s/a")}},
  };
  for (const auto& c : cases) {
    for (Mode mode : {kTwoWay, kBackup}) {
      Input in{c.base, c.local, {remote_dir("s", "S"), moved}, mode};
      // The folder s is synced and present on both sides, so it adds nothing and the expected plan
      // is empty.
      in.base.push_back(base_dir("s", "S"));
      in.local.push_back(local_dir("s"));
      EXPECT_EQ(in.plan(), (Plan{})) << c.what << (mode == kBackup ? ", backup" : "");
    }
  }
}

TEST(PlannerContent, DeletionsUnderADeletedFolderAreDropped) {
  // Everything under a folder that the plan deletes goes with it, problems included.
  Input in;
  in.mode = kBackup;
  in.base = {base_dir("d", "D"), base_file("d/a", "A", "ea", "ha"), base_dir("d/s", "S")};
  // The server has an edited d/a and two new files whose names differ only in case. In backup none
  // of this saves the folder, and its one deletion also replaces whatever would be said about the
  // items inside.
  in.remote = {remote_dir("d", "D"), remote_file("d/a", "A", "ea2", "ha2"), remote_dir("d/s", "S"),
               remote_file("d/s/new", "N", "en", "hn"), remote_file("d/s/New", "N2", "en", "hn")};
  EXPECT_EQ(in.plan(), (Plan{A::RemoteDelete{"d", "D"}}));
  // Forgotten and deleted items alone don't keep a folder.
  Input two_way;
  // The file d/gone is on neither side and would be forgotten by itself, and d/a would be deleted
  // here. The single LocalDelete of d stands for both.
  two_way.base = {base_dir("d", "D"), base_file("d/gone", "G", "eg", "hg"), base_file("d/a", "A", "ea", "ha")};
  two_way.local = {local_dir("d"), local_file("d/a")};
  EXPECT_EQ(two_way.plan(), (Plan{A::LocalDelete{"d"}}));
}

TEST(PlannerContent, FirstSyncOfAFolderTree) {
  Input in;
  in.first_sync = FirstSync::ServerWins;
  in.local = {local_dir("p"), local_file("p/same", 3, 3, "h1"), local_file("p/diff", 3, 3, "h2"),
              local_file("p/mine", 3, 3, "h3")};
  in.remote = {remote_dir("p", "P"), remote_file("p/same", "S", "es", "h1"), remote_file("p/diff", "D", "ed", "hX"),
               remote_file("p/theirs", "T", "et", "h4")};
  // Server-wins settles only files that exist on both sides. The file p/mine is still uploaded,
  // not deleted. Replacing p/diff sets the trash flag, while p/theirs has no local file to move
  // away. Links follow the transfers.
  EXPECT_EQ(in.plan(), (Plan{A::Download{"p/diff", "D", true}, A::Upload{kNone, kNone, "p/mine"},
                             A::Download{"p/theirs", "T", false}, A::Link{"p", "P"}, A::Link{"p/same", "S"}}));
}

TEST(PlannerContent, BackupLeavesServerChangesAlone) {
  Input in;
  in.mode = kBackup;
  in.base = {base_file("edited-there", "E", "e1", "h1"), base_file("deleted-there", "D", "e1", "h1"),
             base_file("deleted-here", "H", "e1", "h1")};
  in.local = {local_file("edited-there"), local_file("deleted-there")};
  in.remote = {remote_file("edited-there", "E", "e2", "h2"), remote_file("deleted-here", "H", "e2", "h2"),
               remote_file("only-there", "O", "e1", "h1")};
  // The edit and the extra file on the server get no action. The file deleted here goes from the
  // server even though its etag moved to e2, and the one deleted there is uploaded as a new item
  // because its old id is gone.
  EXPECT_EQ(in.plan(), (Plan{A::RemoteDelete{"deleted-here", "H"}, A::Upload{kNone, kNone, "deleted-there"}}));
  // Restore reverses only the deletion made here; the upload of the file the server deleted stays
  // as it was.
  in.restore = true;
  EXPECT_EQ(in.plan(), (Plan{A::Download{"deleted-here", "H", false}, A::Upload{kNone, kNone, "deleted-there"}}));
}

TEST(PlannerContent, MetadataChangedHereWhileTheServerDeletedIt) {
  Input in;
  in.base = {base_file("f", "i1", "e1", "h0")};
  // The numbers moved but the hash is still h0, so there is no local edit to rescue. Two-way
  // follows the server's deletion, while backup puts the file back on the server.
  in.local = {local_file("f", 10, 5000, "h0")};
  EXPECT_EQ(in.plan(), (Plan{A::LocalDelete{"f"}}));
  in.mode = kBackup;
  EXPECT_EQ(in.plan(), (Plan{A::Upload{kNone, kNone, "f"}}));
}

TEST(PlannerContent, CaseClashes) {
  const std::string reason = "differs only in upper/lower case from ";
  // Neither synced: the local one is kept and uploaded, the server one is a problem.
  Input fresh{{}, {local_file("README.md", 1, 1, "h")}, {remote_file("Readme.md", "r", "e", "h2")}};
  EXPECT_EQ(fresh.plan(), (Plan{A::Upload{kNone, kNone, "README.md"},
                                A::Problem{"Readme.md", reason + "\"README.md\""}}));
  // The synced member is the keeper; members with rows get no reason even when not kept.
  Input synced{{base_file("A", "a", "e", "h", 1, 1)}, {local_file("A", 1, 1)},
               {remote_file("A", "a", "e", "h"), remote_file("a", "b", "e", "h")}};
  EXPECT_EQ(synced.plan(), (Plan{A::Problem{"a", reason + "\"A\""}}));
  Input all_synced{{base_file("A", "a", "e", "h", 1, 1), base_file("a", "b", "e", "h", 1, 1)},
                   {local_file("A", 1, 1), local_file("a", 1, 1)},
                   {remote_file("A", "a", "e", "h"), remote_file("a", "b", "e", "h")}};
  EXPECT_EQ(all_synced.plan(), (Plan{}));
  // The synced member is kept even when another member holds the local item.
  Input renamed_here{{base_file("a", "a1", "e", "h", 1, 1)}, {local_file("A", 1, 1, "h")},
                     {remote_file("a", "a1", "e", "h")}};
  EXPECT_EQ(renamed_here.plan(), (Plan{A::RemoteDelete{"a", "a1"}, A::Problem{"A", reason + "\"a\""}}));
  // No row, no local item: the first in byte order is kept; the reason names the last component.
  Input server_only{{}, {local_dir("Dir")}, {remote_dir("Dir", "d"), remote_file("Dir/x", "1", "e", "h"), remote_file("Dir/X", "2", "e", "h")}};
  EXPECT_EQ(server_only.plan(), (Plan{A::Download{"Dir/X", "2", false}, A::Link{"Dir", "d"},
                                      A::Problem{"Dir/x", reason + "\"X\""}}));
  // Letters beyond ASCII fold fully: final sigma and the dotted capital I.
  Input greek{{}, {local_file("\xce\x9f\xce\x94\xce\x9f\xce\xa3", 1, 1, "h")},  // ΟΔΟΣ
              {remote_file("\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "g", "e", "h2")}};  // οδος
  EXPECT_EQ(greek.plan(), (Plan{A::Upload{kNone, kNone, "\xce\x9f\xce\x94\xce\x9f\xce\xa3"},
                                A::Problem{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82",
                                           reason + "\"\xce\x9f\xce\x94\xce\x9f\xce\xa3\""}}));
  Input dotted{{}, {local_file("\xc4\xb0", 1, 1, "h")}, {remote_file("i", "g", "e", "h2")}};
  EXPECT_EQ(dotted.plan(), (Plan{A::Download{"i", "g", false}, A::Upload{kNone, kNone, "\xc4\xb0"}}))
      << "İ lowers to i with a dot, not to i";
  // U+0130 folds to i followed by the combining dot U+0307, which is exactly this name in bytes,
  // so now the two clash.
  dotted.remote[0].rel = "i\xcc\x87";
  EXPECT_EQ(dotted.plan(), (Plan{A::Upload{kNone, kNone, "\xc4\xb0"},
                                 A::Problem{"i\xcc\x87", reason + "\"\xc4\xb0\""}}));
  // Names that compose alike land on one file here: the one in composed form is kept, though the
  // decomposed one comes first in byte order.
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81", form = "is the same after normalisation as ";
  Input forms{{}, {}, {remote_file(nfd, "d", "e", "h1"), remote_file(nfc, "c", "e", "h2")}};
  EXPECT_EQ(forms.plan(), (Plan{A::Download{nfc, "c", false}, A::Problem{nfd, form + "\"" + nfc + "\""}}));
  forms.remote[0].rel = "Cafe\xcc\x81";  // and in case as well
  // When a name differs in both form and case, the normalisation wording is the one used.
  EXPECT_EQ(forms.plan(), (Plan{A::Download{nfc, "c", false}, A::Problem{"Cafe\xcc\x81", form + "\"" + nfc + "\""}}));
  // Without check_case nothing clashes.
  PlanInput off;
  off.local = fresh.local;
  off.remote = fresh.remote;
  off.check_case = false;
  EXPECT_EQ(planner::plan_content(off), (Plan{A::Upload{kNone, kNone, "README.md"}, A::Download{"Readme.md", "r", false}}));
}

TEST(PlannerContent, SyncedItemMovedOnTheServerComparesWithWhatSitsAtItsPath) {
  Input in;
  in.base = {base_file("a", "i1", "e1", "h1", 1, 1)};
  in.local = {local_file("a", 1, 1)};
  in.remote = {remote_file("b", "i1", "e1", "h1"), remote_file("a", "i2", "e9", "h1")};
  // The item i1 is followed by its id to "b" and downloaded there as new. The path "a" is compared
  // with its new occupant i2, whose hash h1 equals the synced content, so the local file is linked
  // to i2 without a transfer.
  EXPECT_EQ(in.plan(), (Plan{A::Download{"b", "i1", false}, A::Link{"a", "i2"}}));
  // With i2 removed nothing sits at "a" any more, so a move on the server comes out as a local
  // deletion plus a download at the new path.
  in.remote.pop_back();
  EXPECT_EQ(in.plan(), (Plan{A::LocalDelete{"a"}, A::Download{"b", "i1", false}}));
}

TEST(PlannerContent, LaterDuplicateWinsAndInputOrderDoesNotMatter) {
  Input in;
  in.base = {base_dir("d", "D"), base_file("d/a", "A", "ea", "ha"), base_file("d/b", "B", "eb", "hb"),
             base_file("z", "Z", "ez", "hz")};
  in.local = {local_dir("d"), local_file("d/a", 10, 9999, "new"), local_file("n", 1, 1, "hn"), local_file("z")};
  in.remote = {remote_dir("d", "D"), remote_file("d/a", "A", "ea", "ha"), remote_file("d/b", "B", "eb2", "hb2"),
               remote_file("m", "M", "em", "hm"), remote_file("z", "Z", "ez", "hz")};
  const Plan want = in.plan();
  // An ASSERT, because each later comparison uses this plan as its reference. It mixes an edit
  // here, an edit there of a file missing here, and a new file on each side; z is unchanged and
  // adds nothing.
  ASSERT_EQ(want, (Plan{A::Upload{"A", "ea", "d/a"}, A::Download{"d/b", "B", false}, A::Download{"m", "M", false},
                        A::Upload{kNone, kNone, "n"}}));
  // The fixed seed repeats the same ten shuffles, so a failure that depends on order can be
  // reproduced.
  std::mt19937 rng(11);
  for (int i = 0; i < 10; ++i) {
    Input shuffled = in;
    std::shuffle(shuffled.base.begin(), shuffled.base.end(), rng);
    std::shuffle(shuffled.local.begin(), shuffled.local.end(), rng);
    std::shuffle(shuffled.remote.begin(), shuffled.remote.end(), rng);
    EXPECT_EQ(shuffled.plan(), want);
  }
  // A stale earlier entry with the same key loses to the later one.
  Input dup = in;
  // Inserted at the front so that it precedes the real entry. If it won, z would look edited and
  // be uploaded, and likewise the stale m would put the id OLD into the download.
  dup.local.insert(dup.local.begin(), local_file("z", 55, 55, "stale"));
  dup.remote.insert(dup.remote.begin(), remote_file("m", "OLD", "x", "y"));
  EXPECT_EQ(dup.plan(), want);
  // Of two server rows at one rel, the synced item itself is compared, not the later row.
  Input two_at_z = in;
  // Y comes last, so by the rule for duplicates it would win and z would look changed on the
  // server. The row's own id Z has to be preferred, which leaves z without an action.
  two_at_z.remote.push_back(remote_file("z", "Y", "ey", "hy"));
  EXPECT_EQ(two_at_z.plan(), want);
}

TEST(PlannerKeepsUnder, WalksOnlyWhatLiesUnderTheFolder) {
  // The keys are in byte order, where space sorts before the slash and 0 right after it. So "a b"
  // stands between "a" and its children, and "a0" directly follows the last child. A walk that
  // merely starts after "a" or checks only the first letter would count them.
  std::vector<std::string> keys = {"a", "a b", "a/x", "a/y", "a/y/z", "a0", "b"};
  // The views point into the strings of keys, so keys must stay unchanged while they are in use.
  std::vector<std::string_view> views(keys.begin(), keys.end());
  // Each name passed in has to be one of keys, as the result of find goes straight to set. A key
  // that is left out simply has no action.
  auto build = [&](std::vector<std::pair<std::string, std::optional<Action>>> set) {
    PlanMap m(views);
    for (auto& [k, a] : set)
      if (a) m.set(m.find(k), *a);
    return m;
  };
  // All three ways of removing an item occur under "a": RemoteDelete, LocalDelete and Forget. None
  // of them keeps the folder.
  PlanMap all_deleted = build({{"a b", A::Upload{kNone, kNone, "a b"}},
                               {"a/x", A::RemoteDelete{"a/x", "1"}},
                               {"a/y", A::LocalDelete{"a/y"}},
                               {"a/y/z", A::Forget{"a/y/z"}},
                               {"a0", A::Upload{kNone, kNone, "a0"}}});
  EXPECT_FALSE(planner::keeps_under(all_deleted, "a")) << "neighbours a b and a0 don't count";
  PlanMap one_left = build({{"a/x", A::RemoteDelete{"a/x", "1"}}, {"a/y", A::LocalDelete{"a/y"}}});
  EXPECT_TRUE(planner::keeps_under(one_left, "a")) << "a/y/z has nothing planned";
  // The problem at a/x means that item stays, so it keeps "a". Asked about a/y, only a/y/z below
  // it counts; the folder's own action and its sibling don't. The last key, "b", covers a walk
  // that finds nothing after it.
  PlanMap problem = build({{"a/x", A::Problem{"a/x", "r"}}, {"a/y", A::LocalDelete{"a/y"}},
                           {"a/y/z", A::Forget{"a/y/z"}}});
  EXPECT_TRUE(planner::keeps_under(problem, "a"));
  EXPECT_FALSE(planner::keeps_under(problem, "a/y"));
  EXPECT_FALSE(planner::keeps_under(problem, "b")) << "nothing under b";
}

}  // namespace
}  // namespace vesk
