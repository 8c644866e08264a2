// Recording synced items over real SQLite and real folders: the change feed's
// rows and the scopes they push, names taken over from the server, links and
// uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "engine/recording.hpp"
#include "localfs.hpp"
#include "support/engine_local.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using namespace vesk::test;
namespace fs = std::filesystem;
using Scopes = std::vector<Scope>;

// Calls the engine's recording methods one at a time, with no sync pass around them, then reads
// back the stored rows, the scopes pushed, the activity list and the files on disk. The Feed tests
// give server changes to three pairs and check which of them hear about it. The Synced tests start
// from one file whose disk state and row agree, then rename it, link it or finish its upload.
// Table cases build a fresh fixture each, because scopes, activity and rows pile up in the engine.
constexpr std::int64_t kFileTime = 1'650'000'000'000;
const std::string kHash = std::string(64, 'a');

// The size of 10 and the mtime of 77 differ on purpose from the 5 bytes and kFileTime of the local
// file in Synced. A row showing 5 and kFileTime therefore took them from the local side and not
// from the server's entry. Folders get size 0 and no hash.
Entry entry(std::string id, std::string path, ItemKind kind = ItemKind::File,
            std::string etag = "e1") {
  Entry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.name = model::base_name(e.path);
  e.kind = kind;
  e.size = kind == ItemKind::File ? 10 : 0;
  e.mtime = 77;
  e.etag = std::move(etag);
  if (kind == ItemKind::File)
    e.hash = kHash;
  return e;
}
Entry dir_entry(std::string id, std::string path, std::string etag = "d1") {
  return entry(std::move(id), std::move(path), ItemKind::Dir, std::move(etag));
}

// Pair "a" syncs /A; pair "n" syncs /A/sub, inside it; pair "b" syncs /B.
struct Feed : LocalEngine {
  // The order matters: scopes(0), scopes(1) and scopes(2) in the tests mean pairs a, n and b.
  Feed()
      : LocalEngine(
            {{"a", "a", "/A"}, {"n", "n", "/A/sub"}, {"b", "b", "/B"}}) {}
  // Writes the server row straight to the state, bypassing apply_change, so preparing a case
  // pushes no scopes of its own.
  void stored(const Entry &e) {
    ASSERT_TRUE(engine().state.remote_put(e).has_value());
  }
  const Scopes &scopes(std::size_t i) { return engine().pairs[i].scopes; }
};

// Each case prepares the stored rows, applies one change, and compares the scopes of all three
// pairs, so a scope pushed onto the wrong pair fails too. The optional after step looks at the
// rows left behind.
TEST(RecordingChanges, Table) {
  struct Case {
    const char *name;
    std::function<void(Feed &)> before;
    Entry change;
    Scopes a, n, b; // the scopes pushed onto each pair
    std::function<void(Feed &)> after = nullptr;
  };
  // Scopes are relative to each pair's own folder: /A/sub/f is sub/f for pair a and f for pair n.
  // A rename needs both the old and the new rel, since something has to go at one and appear at
  // the other. Files give a file scope and folders a tree scope.
  std::vector<Case> cases = {
      {"a row equal to the stored one writes and pushes nothing",
       [](Feed &f) { f.stored(entry("f1", "/A/x.txt")); },
       entry("f1", "/A/x.txt"),
       {},
       {},
       {}},
      {"a file renamed on the server: old rel, then new rel",
       [](Feed &f) { f.stored(entry("f1", "/A/x.txt")); },
       entry("f1", "/A/y.txt"),
       {Scope::file("x.txt"), Scope::file("y.txt")},
       {},
       {},
       [](Feed &f) {
         EXPECT_EQ(f.engine().state.remote_get("f1")->path, "/A/y.txt");
       }},
      {"a folder renamed on the server takes its rows along",
       [](Feed &f) {
         f.stored(dir_entry("d1", "/A/d"));
         f.stored(entry("c1", "/A/d/c.txt"));
       },
       dir_entry("d1", "/A/e"),
       {Scope::tree("d"), Scope::tree("e")},
       {},
       {},
       [](Feed &f) {
         // The change names only the folder d1. The child's stored path has to be rewritten along
         // with it, from /A/d/c.txt to /A/e/c.txt, or c1 would still point below a folder that is
         // gone.
         EXPECT_EQ(f.engine().state.remote_get("c1")->path, "/A/e/c.txt");
       }},
      {"a folder changed in place is updated and marks nothing",
       [](Feed &f) { f.stored(dir_entry("d1", "/A/d", "old")); },
       dir_entry("d1", "/A/d", "new"),
       {},
       {},
       {},
       [](Feed &f) {
         // The row is still written though no scope is pushed: a new etag on a folder that stays
         // in place gives the pairs nothing to do.
         EXPECT_EQ(f.engine().state.remote_get("d1")->etag, "new");
       }},
      {"a file changed in place",
       [](Feed &f) {
         f.stored(entry("f1", "/A/x.txt", ItemKind::File, "old"));
       },
       entry("f1", "/A/x.txt", ItemKind::File, "new"),
       {Scope::file("x.txt")},
       {},
       {}},
      {"a new folder",
       nullptr,
       dir_entry("d9", "/A/new"),
       {Scope::tree("new")},
       {},
       {}},
      {"a file moved out of every pair: its row and rows below go, a scope at "
       "the old rel",
       [](Feed &f) { f.stored(entry("f1", "/A/x.txt")); },
       entry("f1", "/Elsewhere/x.txt"),
       {Scope::file("x.txt")},
       {},
       {},
       [](Feed &f) { EXPECT_FALSE(f.engine().state.remote_get("f1")); }},
      {"a folder moved out of every pair: a tree at the old rel",
       [](Feed &f) {
         f.stored(dir_entry("d1", "/B/d"));
         f.stored(entry("c1", "/B/d/c.txt"));
       },
       dir_entry("d1", "/Elsewhere/d"),
       {},
       {},
       {Scope::tree("d")},
       [](Feed &f) {
         EXPECT_FALSE(f.engine().state.remote_get("d1"));
         // The child goes too, though the change mentions only d1.
         EXPECT_FALSE(f.engine().state.remote_get("c1"));
       }},
      {"an item outside every pair never known",
       nullptr,
       entry("z", "/Elsewhere/z"),
       {},
       {},
       {},
       [](Feed &f) { EXPECT_FALSE(f.engine().state.remote_get("z")); }},
      {"nested pairs both hear of a path inside both",
       nullptr,
       entry("f2", "/A/sub/f"),
       {Scope::file("sub/f")},
       {Scope::file("f")},
       {}},
      {"the pair's own folder: no scope, the hold left as it was",
       nullptr,
       dir_entry("root", "/A/sub"),
       {Scope::tree("sub")},
       {},
       {},
       [](Feed &f) { EXPECT_FALSE(f.engine().pairs[1].hold); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    if (c.before)
      c.before(f);
    ASSERT_TRUE(f.engine().apply_change(c.change).has_value());
    EXPECT_EQ(f.scopes(0), c.a);
    EXPECT_EQ(f.scopes(1), c.n);
    EXPECT_EQ(f.scopes(2), c.b);
    if (c.after)
      c.after(f);
  }
}

// The stored row of the pair's folder decides the hold: the same call is made twice, and only the
// second, after the row was deleted, puts the pair on hold. No scope is pushed either time, as the
// pair's own folder has no rel inside the pair.
TEST(RecordingChanges, PairFolderRowGone) {
  Feed f;
  f.stored(dir_entry("root", "/B"));
  f.engine().mark_remote_path("/B", true);
  EXPECT_FALSE(f.engine().pairs[2].hold);
  ASSERT_TRUE(f.engine().state.remote_delete("root").has_value());
  f.engine().mark_remote_path("/B", true);
  EXPECT_EQ(f.engine().pairs[2].hold, Hold::remote_missing());
  EXPECT_TRUE(f.scopes(2).empty());
}

// Pair "a" with a file docs/a.txt synced as server item f1.
struct Synced : LocalEngine {
  // Builds a file that matches its row: "hello" is 5 bytes and the mtime is set after the write,
  // which would otherwise leave the current time. kHash is not the real hash of "hello", so a test
  // can tell a hash copied from a row or an entry from one read off the disk.
  Synced() : LocalEngine({{"a", "a", "/A"}}) {
    dir.write("a/docs/a.txt", "hello");
    EXPECT_TRUE(set_mtime_ms(dir.path("a/docs/a.txt"), kFileTime));
    EXPECT_TRUE(
        engine().state.base_put("a", base_dir("docs", "d1")).has_value());
    EXPECT_TRUE(engine()
                    .state
                    .base_put("a", base_file("docs/a.txt", "f1", "e1", kHash, 5,
                                             kFileTime))
                    .has_value());
  }
  const PairConfig &pa() { return pair(0); }
  void stored(const Entry &e) {
    ASSERT_TRUE(engine().state.remote_put(e).has_value());
  }
  std::optional<BaseItem> row(std::string_view rel) {
    return engine().state.base_get("a", rel);
  }
};

TEST(RecordingNames, FollowServerName) {
  {
    Synced s;
    // One call has to move three things together: the file on disk, its synced row and the
    // activity entry, which is filed under the new rel.
    ASSERT_TRUE(s.engine()
                    .follow_server_name(s.pa(), "docs/a.txt", "a (1).txt")
                    .has_value());
    EXPECT_TRUE(s.dir.exists("a/docs/a (1).txt"));
    EXPECT_FALSE(s.dir.exists("a/docs/a.txt"));
    EXPECT_FALSE(s.row("docs/a.txt"));
    ASSERT_TRUE(s.row("docs/a (1).txt"));
    ASSERT_EQ(s.engine().activity.size(), 1u);
    const auto &act = s.engine().activity.front();
    EXPECT_EQ(act.rel, "docs/a (1).txt");
    EXPECT_EQ(act.kind, "move");
    EXPECT_EQ(act.text, "Renamed from a.txt to match the server");
  }
  {
    // A folder at the top: the new rel is the bare name, and its rows move with
    // it.
    Synced s;
    ASSERT_TRUE(
        s.engine().follow_server_name(s.pa(), "docs", "Docs").has_value());
    EXPECT_TRUE(s.row("Docs/a.txt"));
    EXPECT_EQ(s.dir.read("a/Docs/a.txt"), "hello");
  }
  {
    // The same name, also in another normalisation form, renames nothing.
    Synced s;
    // C3 A9 is the composed é, and e followed by CC 81 is the same letter decomposed. The bytes
    // differ but the names are equal once normalised, so a bytewise comparison would rename the
    // file for nothing. This file has no synced row, and the call succeeds all the same.
    s.dir.write("a/caf\xC3\xA9.txt", "x");
    ASSERT_TRUE(s.engine()
                    .follow_server_name(s.pa(), "docs/a.txt", "a.txt")
                    .has_value());
    ASSERT_TRUE(
        s.engine()
            .follow_server_name(s.pa(), "caf\xC3\xA9.txt", "cafe\xCC\x81.txt")
            .has_value());
    EXPECT_TRUE(s.dir.exists("a/caf\xC3\xA9.txt"));
    EXPECT_TRUE(s.engine().activity.empty());
    // A decomposed name that differs is taken over in composed form.
    ASSERT_TRUE(
        s.engine()
            .follow_server_name(s.pa(), "caf\xC3\xA9.txt", "cre\xCC\x80me.txt")
            .has_value());
    // The server sent e followed by CC 80, and the file on disk gets the composed C3 A8.
    EXPECT_TRUE(s.dir.exists("a/cr\xC3\xA8me.txt"));
  }
  // The server's name must be a single usable path component. The list covers empty and dot names,
  // separators that would leave the folder, an embedded NUL (the explicit length 3 keeps it in the
  // string) and a byte that can't occur in UTF-8. All are refused before the file, the row or the
  // activity is touched.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."),
                          std::string("x/../../escape"), std::string("a/b"),
                          std::string("a\0b", 3), std::string("bad\xFF")}) {
    Synced s;
    auto r = s.engine().follow_server_name(s.pa(), "docs/a.txt", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(),
              "the server gave docs/a.txt a name that can't be used here");
    EXPECT_EQ(s.dir.read("a/docs/a.txt"), "hello");
    EXPECT_TRUE(s.row("docs/a.txt"));
    EXPECT_TRUE(s.engine().activity.empty());
  }
  {
    // A name another item holds: the rename fails and nothing moves.
    Synced s;
    // A plain POSIX rename would silently replace b.txt, so the name being taken has to come back
    // as an error, with the other file's content intact.
    s.dir.write("a/docs/b.txt", "other");
    auto r = s.engine().follow_server_name(s.pa(), "docs/a.txt", "b.txt");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "docs/b.txt already exists");
    EXPECT_EQ(s.dir.read("a/docs/b.txt"), "other");
    EXPECT_TRUE(s.row("docs/a.txt"));
  }
}

// Shows where link takes the hash from: the gathered local entry or the server's row comes before
// the synced row, and the file is read only when none of them has one. The four hashes all differ,
// so the stored value tells its source.
TEST(RecordingLinks, HashSources) {
  const std::string local = std::string(64, '1'), server = std::string(64, '2'),
                    base = std::string(64, '3');
  ScratchDir scratch;
  const std::string actual =
      localfs::sha256_file(scratch.write("h", "hello")).value();
  struct Case {
    const char *name;
    std::optional<std::string> local_hash, server_hash, base_hash;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the local entry's", local, std::nullopt, base, local},
      {"the server's, without reading the file", std::nullopt, server, base,
       server},
      {"the synced row's", std::nullopt, std::nullopt, base, base},
      {"read from the file", std::nullopt, std::nullopt, std::nullopt, actual},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Synced s;
    auto e = entry("f1", "/A/docs/a.txt");
    // Replaces the kHash that entry() fills in, as otherwise the server would have a hash in every
    // case.
    e.hash = c.server_hash;
    s.stored(e);
    auto view = Gathered::create(
        {base_file("docs/a.txt", "f1", "e1", c.base_hash, 5, kFileTime)},
        {local_file("docs/a.txt", 5, kFileTime, c.local_hash)}, {}, {});
    ASSERT_TRUE(s.engine().link(s.pa(), "docs/a.txt", "f1", view).has_value());
    auto row = s.row("docs/a.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, c.want);
    // The server's entry says 10 bytes and mtime 77, so these values come from the local file.
    EXPECT_EQ(row->size, 5);
    EXPECT_EQ(row->mtime, kFileTime);
    EXPECT_EQ(row->etag, "e1");
    EXPECT_EQ(row->file_id, localfs::file_id(s.dir.path("a/docs/a.txt")));
    // The file is as it was gathered, so there is no reason to look at it again.
    EXPECT_TRUE(s.engine().pairs[0].scopes.empty());
  }
}

// The server's row changed to other content after the plan (the feed read by a side pass):
// linking would record this file as that version, and the other device's edit would be lost.
// A two-way pair's link waits for the server's newer content; a backup pair links it knowingly
// (linking again and again would never end).
TEST(RecordingLinks, AServerRowWithOtherContentIsNotLinkedInATwoWayPair) {
  for (const Mode mode : {Mode::TwoWay, Mode::Backup}) {
    SCOPED_TRACE(mode == Mode::Backup ? "backup" : "two-way");
    Synced s;
    auto e = entry("f1", "/A/docs/a.txt", ItemKind::File, "e9");
    e.hash = std::string(64, '2');
    s.stored(e);
    auto view = Gathered::create({base_file("docs/a.txt", "f1", "e1", kHash, 5, kFileTime)},
                                 {local_file("docs/a.txt", 5, kFileTime + 1, kHash)}, {}, {});
    // A copy with another mode is enough, because link goes by the pair it is given; the scopes
    // still land on the engine's own pair.
    PairConfig pair = s.pa();
    pair.mode = mode;
    // Declining to link is not an error: the call succeeds in both modes, and only the row and the
    // scopes tell them apart.
    ASSERT_TRUE(s.engine().link(pair, "docs/a.txt", "f1", view).has_value());
    if (mode == Mode::TwoWay) {
      EXPECT_EQ(s.row("docs/a.txt")->etag, "e1") << "the row stays as it was";
      // The scope brings the path up again, so the newer content is dealt with later instead of
      // being forgotten.
      EXPECT_EQ(s.engine().pairs[0].scopes, Scopes{Scope::file("docs/a.txt")});
    } else {
      EXPECT_EQ(s.row("docs/a.txt")->etag, "e9") << "linked to the server's item";
    }
  }
}

TEST(RecordingLinks, FoldersUnknownItemsAndFilesEditedMeanwhile) {
  Synced s;
  auto view = Gathered::create(
      {}, {local_file("docs/a.txt", 5, kFileTime, kHash)}, {}, {});
  // The id must have a stored server row, as link takes the etag from it.
  auto unknown = s.engine().link(s.pa(), "docs/a.txt", "nope", view);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "unknown server item");

  s.stored(dir_entry("d7", "/A/docs"));
  // The view holds nothing for docs, and linking a folder works without it: the row gets its kind
  // and item id from the server's row and its file id from the disk.
  ASSERT_TRUE(s.engine().link(s.pa(), "docs", "d7", view).has_value());
  EXPECT_EQ(s.row("docs")->kind, ItemKind::Dir);
  EXPECT_EQ(s.row("docs")->item_id, "d7");
  EXPECT_EQ(s.row("docs")->file_id, localfs::file_id(s.dir.path("a/docs")));

  // Edited between the gathering and the link: the row keeps what was gathered,
  // and the file is looked at again, so the edit reaches the server.
  s.stored(entry("f1", "/A/docs/a.txt"));
  // The edit makes the file 13 bytes long while the view still says 5. If link recorded the 13
  // bytes, the file would look synced and the edit would never be sent.
  s.dir.write("a/docs/a.txt", "hello, edited");
  ASSERT_TRUE(s.engine().link(s.pa(), "docs/a.txt", "f1", view).has_value());
  auto row = s.row("docs/a.txt");
  EXPECT_EQ(row->size, 5);
  EXPECT_EQ(row->mtime, kFileTime);
  EXPECT_EQ(row->hash, kHash);
  EXPECT_EQ(s.engine().pairs[0].scopes, (Scopes{Scope::file("docs/a.txt")}));
}

// Each case plays the end of one upload: the file may have changed on disk meanwhile, the server
// may have chosen another name, and uploaded has to settle rows, scopes and activity together.
TEST(RecordingUploads, Table) {
  struct Case {
    const char *name;
    std::string server_name;
    bool copied, replaced;
    std::string on_disk; // the file's content when the upload ends
    std::vector<std::pair<std::string, std::string>>
        activity; // newest first: (rel, text)
    std::string final_rel;
    bool rescoped;
  };
  // The copy case sets both copied and replaced, and the text for the copy wins. In the renamed
  // case the upload's entry keeps the old rel, while the row ends up under the new one.
  std::vector<Case> cases = {
      {"a new file",
       "a.txt",
       false,
       false,
       "hello",
       {{"docs/a.txt", "Uploaded"}},
       "docs/a.txt",
       false},
      {"a replaced file",
       "a.txt",
       false,
       true,
       "hello",
       {{"docs/a.txt", "Uploaded changes"}},
       "docs/a.txt",
       false},
      {"a copy the server made",
       "a.txt",
       true,
       true,
       "hello",
       {{"docs/a.txt",
         "Uploaded (the server already had it, so it was copied there)"}},
       "docs/a.txt",
       false},
      {"edited while it was sent",
       "a.txt",
       false,
       false,
       "hello, edited",
       {{"docs/a.txt", "Uploaded"}},
       "docs/a.txt",
       true},
      {"a name the server chose: the move first, the upload newest",
       "a (2).txt",
       false,
       false,
       "hello",
       {{"docs/a.txt", "Uploaded"},
        {"docs/a (2).txt", "Renamed from a.txt to match the server"}},
       "docs/a (2).txt",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Synced s;
    // Leaves behind what an upload in progress has stored, a session record and a cached hash, so
    // the checks below can show that both are removed.
    ASSERT_TRUE(s.engine()
                    .state.upload_put("a", "docs/a.txt", "up-1", kHash, 5)
                    .has_value());
    ASSERT_TRUE(s.engine()
                    .state.hash_put("a", "docs/a.txt", 5, kFileTime, kHash)
                    .has_value());
    // The edit happens before uploaded is called, while done goes on describing the 5 bytes that
    // were sent.
    if (c.on_disk != "hello")
      s.dir.write("a/docs/a.txt", c.on_disk);
    UploadDone done;
    done.item = entry("f1", "/A/docs/" + c.server_name, ItemKind::File, "e2");
    done.hash = kHash;
    done.size = 5;
    done.mtime = kFileTime;
    done.copied = c.copied;
    ASSERT_TRUE(s.engine()
                    .uploaded(s.pa(), "docs/a.txt", c.replaced, done)
                    .has_value());

    EXPECT_FALSE(s.engine().state.upload_get("a", "docs/a.txt"));
    // The same size and mtime as in hash_put are asked for, so a miss means the entry was removed
    // and not merely outdated.
    EXPECT_FALSE(s.engine().state.hash_get("a", "docs/a.txt", 5, kFileTime));
    EXPECT_EQ(s.engine().state.remote_get("f1")->etag, "e2");
    EXPECT_EQ(s.engine().uploads, 1u);
    auto row = s.row(c.final_rel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->etag, "e2");
    // Also holds for the file edited to 13 bytes: the row records what the server received, and
    // the pushed scope makes the difference get noticed.
    EXPECT_EQ(row->size, 5);
    EXPECT_EQ(row->mtime, kFileTime);
    EXPECT_EQ(s.engine().pairs[0].scopes,
              c.rescoped ? Scopes{Scope::file("docs/a.txt")} : Scopes{});
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &a : s.engine().activity)
      got.emplace_back(a.rel, a.text);
    EXPECT_EQ(got, c.activity);
    // With a name chosen by the server there are two entries, and the upload must still be the one
    // in front of the move.
    EXPECT_EQ(s.engine().activity.front().kind, "up");
  }
}

TEST(RecordingFiles, PutFileBaseOfAVanishedFile) {
  Synced s;
  auto before = s.row("docs/a.txt");
  // With the file gone there is no size, mtime or file id to record, so the call must fail and
  // leave the old row whole, without the new etag e9.
  fs::remove(s.dir.path("a/docs/a.txt"));
  auto r = s.engine().put_file_base(
      s.pa(), "docs/a.txt", entry("f1", "/A/docs/a.txt", ItemKind::File, "e9"),
      std::string(64, 'b'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(s.row("docs/a.txt"), before);

  // A made folder is stored, recorded and named as the server named it.
  s.dir.mkdir("a/new");
  // The folder was made as new and the server answered with New. The server's spelling wins in all
  // three places: the server row, the synced row and the folder on disk.
  ASSERT_TRUE(s.engine()
                  .made_remote_dir(s.pa(), "new", dir_entry("n1", "/A/New"))
                  .has_value());
  EXPECT_EQ(s.engine().state.remote_get("n1")->path, "/A/New");
  EXPECT_EQ(s.row("New")->item_id, "n1");
  EXPECT_TRUE(fs::is_directory(s.dir.path("a/New")));
}

} // namespace
} // namespace vesk
