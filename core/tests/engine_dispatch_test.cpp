// Dispatch over real files and real rows: where each action runs, the upload check, the resume
// of a stored session, the 16 MiB line of pooled downloads, and the local files that stand in for
// a download. Also the scope lists a pass works with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "engine/scope_filters.hpp"
#include "localfs.hpp"
#include "support/engine_local.hpp"
#include "support/planner_items.hpp"
#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

using namespace vesk::test;
using A = Action;
namespace fs = std::filesystem;

// The clock of Here starts 60 s after this time, so a fresh test file counts as settled. The
// "still being written" case moves the clock to 1 s after it instead.
constexpr std::int64_t kFileTime = 1'600'000'000'000;  // every test file's modification time (ms)
// 64 characters, the length of a SHA-256 in hex. The files written here hold nothing but 'x'
// bytes, so this isn't their digest: the expectations rest on the hash in rows and scan entries,
// not on file content.
const std::string kHash = std::string(64, 'a');

// A server row whose other fields follow from the arguments: id "exact" gives the entity tag
// "etag-exact", and path "/A/d/big.bin" the name "big.bin". Pass std::nullopt as the hash for an
// item the server has no checksum of.
Entry file_entry(std::string id, std::string path, std::uint64_t size,
                 std::optional<std::string> hash = kHash) {
  Entry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.name = model::base_name(e.path);
  e.size = size;
  e.mtime = 5;
  e.etag = "etag-" + e.id;
  e.hash = std::move(hash);
  return e;
}

// Two pairs: "a" (folder a, server folder /A) and "p" (folder Photos, server folder /P).
struct Here : LocalEngine {
  // The second pair's id and folder differ ("p" and "Photos"), so a label built from the folder
  // can be told from one built from the id. With a limit of 16,777,216 bytes and quick transfers
  // on, a 10-byte file goes up in one request unless a case changes one of the two.
  Here() : LocalEngine({{"a", "a", "/A"}, {"p", "Photos", "/P"}}, kFileTime + 60'000) {
    engine().part_limit = 16 << 20;
    engine().quick_transfers = true;
  }
  const PairConfig& pair_a() { return pair(0); }

  // A file of `size` bytes at rel of the pair folder `root`, with the test files' time; its scan entry.
  LocalItem file(std::string rel, std::size_t size, std::string root = "a") {
    // The time is set by hand because a fresh write carries the current one. The returned entry
    // agrees with the disk in size and time; a case that needs a mismatch alters the entry
    // afterwards. Its rel leaves out `root`, as a scan of that pair would.
    auto p = dir.write(root + "/" + rel, std::string(size, 'x'));
    EXPECT_TRUE(set_mtime_ms(p, kFileTime));
    return local_file(rel, size, kFileTime, kHash);
  }
  // A synced row of the content kHash, as local_with_hash finds it.
  void synced(std::string pair, std::string rel, std::int64_t size, std::int64_t mtime = kFileTime) {
    // Writes the row alone and doesn't look at the disk, so a case can record a file that is
    // missing or differs. A failed assertion leaves just this helper, which is why the callers
    // check HasFatalFailure after the setup.
    ASSERT_TRUE(
        engine().state.base_put(pair, base_file(rel, "id-" + rel, "e", kHash, size, mtime)).has_value());
  }
};

// Each case sets up a fresh engine, dispatches one Upload and expects one of three answers: left
// to the pass, not ready with a reason, or a pooled job whose fields are compared one by one.
TEST(Dispatch, Uploads) {
  struct Case {
    const char* name;
    // The setup fills the view the dispatch will read. It gets a copy of the pair's configuration,
    // so changing the mode there leaves the engine's own pairs alone.
    std::function<void(Here&, Gathered&, PairConfig&)> setup;
    std::optional<std::string> not_ready = std::nullopt;  // the reason; none when pooled or in the pass
    // Looked at before not_ready. With both left at their defaults the case expects a pooled job.
    bool in_pass = false;
    bool simple = true;
    std::string on_conflict = "fail";
    bool known = false;
    // The upload id a multipart job must carry; none means the upload starts afresh. A simple
    // upload isn't checked for it.
    std::optional<std::string> resume = std::nullopt;
  };
  auto view_of = [](LocalItem e) { return Gathered::create({}, {std::move(e)}, {}, {}); };
  // The values after the setup are positional: not_ready, in_pass, simple, on_conflict, known,
  // resume. So `std::nullopt, false, true, "fail", true` reads as pooled, in one request, fail on
  // conflict, content known to the server.
  std::vector<Case> cases = {
      {"no scan entry", [](auto&, auto& v, auto&) { v = Gathered::create({}, {}, {}, {}); }, std::nullopt,
       true},
      {"a scan entry without a hash",
       [&](auto& t, auto& v, auto&) {
         // The file is on disk and unchanged, so the missing hash alone sends the upload to the
         // pass. A pooled upload needs it for spec.sha256.
         auto e = t.file("f.txt", 10);
         e.hash.reset();
         v = view_of(e);
       },
       std::nullopt, true},
      {"vanished",
       [&](auto& t, auto& v, auto&) {
         // The entry is made while the file exists and stays in the view after the removal, as
         // when a file goes between scan and upload.
         v = view_of(t.file("f.txt", 10));
         fs::remove(t.dir.path("a/f.txt"));
       },
       "vanished"},
      {"another size",
       [&](auto& t, auto& v, auto&) {
         // The disk holds 10 bytes and the entry says 11, with equal times: a difference in size
         // is enough to hold the upload back.
         auto e = t.file("f.txt", 10);
         e.size = 11;
         v = view_of(e);
       },
       "changed while syncing"},
      {"a time 1 ms off",
       [&](auto& t, auto& v, auto&) {
         // The times are compared to the millisecond. A check in whole seconds would let this
         // entry through.
         auto e = t.file("f.txt", 10);
         e.mtime += 1;
         v = view_of(e);
       },
       "changed while syncing"},
      {"still being written",
       [&](auto& t, auto& v, auto&) {
         // Size and time agree with the entry here, so the refusal can come just from the clock,
         // which stands 1 s after the file's last change.
         v = view_of(t.file("f.txt", 10));
         t.clock->set_wall_ms(kFileTime + 1000);
       },
       "still being written"},
      {"open in Office",
       [&](auto& t, auto& v, auto&) {
         // Office keeps an owner file beside an open document; here its name is "~$" plus the
         // document's name. The document itself is unchanged since the scan.
         v = view_of(t.file("report.docx", 10));
         t.dir.write("a/~$report.docx", "owner");
       },
       "open in Office"},
      {"quick transfers: one request", [&](auto& t, auto& v, auto&) { v = view_of(t.file("f.txt", 10)); }},
      {"the server holds the content",
       [&](auto& t, auto& v, auto&) {
         v = view_of(t.file("f.txt", 10));
         // A known hash changes neither the path nor the kind of job: the upload is still pooled
         // in one request, with `known` set on its item.
         t.engine().known_hashes.insert(kHash);
       },
       std::nullopt, false, true, "fail", true},
      {"backup overwrites",
       [&](auto& t, auto& v, auto& p) {
         v = view_of(t.file("f.txt", 10));
         // Only the mode differs from the plain case, and it turns on_conflict from "fail" into
         // "overwrite". The entity tag is still sent as if_match.
         p.mode = Mode::Backup;
       },
       std::nullopt, false, true, "overwrite"},
      {"quick transfers off: multipart",
       [&](auto& t, auto& v, auto&) {
         v = view_of(t.file("f.txt", 10));
         // The file is far below the part limit, so the switch alone makes this a multipart
         // upload.
         t.engine().quick_transfers = false;
       },
       std::nullopt, false, false},
      {"above the part limit: multipart",
       [&](auto& t, auto& v, auto&) {
         v = view_of(t.file("f.txt", 10));
         // The limit falls one byte short of the 10-byte file, while quick transfers stay on.
         t.engine().part_limit = 9;
       },
       std::nullopt, false, false},
      {"a stored session of the same content and size resumes",
       [&](auto& t, auto& v, auto&) {
         v = view_of(t.file("f.txt", 10));
         // Without this the 10-byte file would go up in one request, a job that has no resume_id
         // to check.
         t.engine().quick_transfers = false;
         // The stored session matches in pair, rel, hash and size, so its id "up-1" must come back
         // as resume_id.
         ASSERT_TRUE(t.engine().state.upload_put("a", "f.txt", "up-1", kHash, 10).has_value());
       },
       std::nullopt, false, false, "fail", false, "up-1"},
      {"a stored session of other content starts afresh",
       [&](auto& t, auto& v, auto&) {
         v = view_of(t.file("f.txt", 10));
         t.engine().quick_transfers = false;
         // Same file name and size but a hash of 'b's: continuing would join parts of two
         // different contents under one upload.
         ASSERT_TRUE(t.engine().state.upload_put("a", "f.txt", "up-1", std::string(64, 'b'), 10).has_value());
       },
       std::nullopt, false, false},
      {"a stored session of another size starts afresh",
       [&](auto& t, auto& v, auto&) {
         v = view_of(t.file("f.txt", 10));
         t.engine().quick_transfers = false;
         // The hash agrees but 11 bytes were recorded against 10 now, so the session isn't taken
         // up again.
         ASSERT_TRUE(t.engine().state.upload_put("a", "f.txt", "up-1", kHash, 11).has_value());
       },
       std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine, folder and state for each case: known hashes, stored sessions and switches set
    // by one must not reach the next.
    Here t;
    Gathered view;
    PairConfig p = t.pair_a();
    c.setup(t, view, p);
    // A fatal assertion inside a setup ends just that lambda. Without this check the loop would go
    // on to dispatch from a half-made setup.
    if (::testing::Test::HasFatalFailure()) return;
    // The Office case is the one with report.docx in its view. The others, the empty view
    // included, ask for f.txt.
    std::string rel = view.local("report.docx") ? "report.docx" : "f.txt";
    auto d = t.engine().dispatch(p, A::Upload{"srv-1", "etag-1", rel}, view);
    if (c.in_pass) {
      EXPECT_NE(d.as<Dispatched::InPass>(), nullptr);
      continue;
    }
    if (c.not_ready) {
      ASSERT_NE(d.as<Dispatched::NotReady>(), nullptr);
      EXPECT_EQ(d.as<Dispatched::NotReady>()->reason, *c.not_ready);
      continue;
    }
    auto* pooled = d.as<Dispatched::Pooled>();
    ASSERT_NE(pooled, nullptr);
    const UploadItem* item = nullptr;
    if (c.simple) {
      ASSERT_NE(pooled->job.as<Job::SimpleUpload>(), nullptr);
      item = &pooled->job.as<Job::SimpleUpload>()->item;
      // A job of one request counts the file's whole size, 10 bytes; a multipart job counts 0
      // here.
      EXPECT_EQ(pooled->job.counted_bytes(), 10u);
    } else {
      auto* mp = pooled->job.as<Job::MultipartUpload>();
      ASSERT_NE(mp, nullptr);
      item = &mp->item;
      EXPECT_EQ(mp->pair, "a");
      EXPECT_EQ(mp->rel, "f.txt");
      EXPECT_EQ(mp->resume_id, c.resume);
      // The job holds the engine's own flag, not a copy of its value, so a later change of the
      // flag is seen by the job as well.
      EXPECT_EQ(mp->interrupt, t.engine().interrupt);
      EXPECT_EQ(pooled->job.counted_bytes(), 0u);
    }
    EXPECT_EQ(item->path, t.dir.path("a/f.txt"));
    EXPECT_EQ(item->rel, "f.txt");
    // The rel "f.txt" has no folder part, so the parent is the pair's server folder itself.
    EXPECT_EQ(item->spec.parent_path, "/A");
    EXPECT_EQ(item->spec.name, "f.txt");
    EXPECT_EQ(item->spec.sha256, kHash);
    EXPECT_EQ(item->spec.if_match, "etag-1");
    EXPECT_EQ(item->spec.on_conflict, c.on_conflict);
    EXPECT_EQ(item->spec.size, 10u);
    EXPECT_EQ(item->spec.mtime, kFileTime);
    EXPECT_EQ(item->known, c.known);
  }
}

TEST(Dispatch, FoldersDownloadsComparisonsAndTheRest) {
  Here t;
  auto& dir = t.dir;
  auto& engine = t.engine();
  auto pair_a = [&] { return t.pair_a(); };
  // Nothing was scanned: the actions below get their answer from the stored rows, the pair and the
  // disk alone.
  auto view = Gathered::create({}, {}, {}, {});
  // 16 x 1,048,576 = 16,777,216 bytes, the largest size still pooled. The next row has one byte
  // more.
  ASSERT_TRUE(engine.state.remote_put(file_entry("exact", "/A/d/big.bin", 16'777'216)).has_value());
  ASSERT_TRUE(engine.state.remote_put(file_entry("over", "/A/d/bigger.bin", 16'777'217)).has_value());
  // In pair a, "linked" leads to the other pair's folder. The download to linked/x further down
  // depends on it.
  dir.symlink(dir.path("Photos"), "a/linked");

  // The rel "d/e" splits at its last slash: parent "/A/d", name "e". With no slash, as for "top",
  // the parent is "/A" without a trailing slash.
  auto mk = engine.dispatch(pair_a(), A::RemoteMkdir{"d/e"}, view);
  ASSERT_NE(mk.as<Dispatched::Pooled>(), nullptr);
  auto* folder = mk.as<Dispatched::Pooled>()->job.as<Job::MakeFolder>();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->rel, "d/e");
  EXPECT_EQ(folder->parent_path, "/A/d");
  EXPECT_EQ(folder->name, "e");
  EXPECT_EQ(folder->path, "/A/d/e");
  auto top = engine.dispatch(pair_a(), A::RemoteMkdir{"top"}, view);
  EXPECT_EQ(top.as<Dispatched::Pooled>()->job.as<Job::MakeFolder>()->parent_path, "/A");

  // 16 MiB is pooled, one byte more runs in the pass.
  auto exact = engine.dispatch(pair_a(), A::Download{"d/big.bin", "exact"}, view);
  ASSERT_NE(exact.as<Dispatched::Pooled>(), nullptr);
  auto* down = exact.as<Dispatched::Pooled>()->job.as<Job::Download>();
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->item_id, "exact");
  EXPECT_EQ(down->etag, "etag-exact");
  EXPECT_EQ(down->size, 16'777'216u);
  // The part file lies in the target's own folder under "." + name + ".vesk-part".
  EXPECT_EQ(down->part_path, dir.path("a/d/.big.bin.vesk-part"));
  EXPECT_EQ(down->rel, "d/big.bin");
  // The row "over" carries the same hash, but a server row is no file on this computer, so there
  // is nothing to copy from.
  EXPECT_EQ(down->copy_from, std::nullopt);
  EXPECT_NE(engine.dispatch(pair_a(), A::Download{"d/bigger.bin", "over"}, view).as<Dispatched::InPass>(),
            nullptr);
  // No row has the id "unknown", so size and entity tag can't be filled in for a pooled job.
  EXPECT_NE(engine.dispatch(pair_a(), A::Download{"x", "unknown"}, view).as<Dispatched::InPass>(), nullptr);
  // A part file that would lie behind a linked folder can't be made here: the pass decides.
  ASSERT_TRUE(engine.state.remote_put(file_entry("inlink", "/A/linked/x", 5)).has_value());
  // At 5 bytes the size would allow pooling. The linked folder alone makes this one different from
  // the first download.
  EXPECT_NE(engine.dispatch(pair_a(), A::Download{"linked/x", "inlink"}, view).as<Dispatched::InPass>(),
            nullptr);

  // Switched off this late so that the uploads' switch is seen to reach the Compare job, which
  // carries its value along.
  engine.quick_transfers = false;
  auto cmp = engine.dispatch(pair_a(), A::Compare{"d/c.txt", "cid"}, view);
  ASSERT_NE(cmp.as<Dispatched::Pooled>(), nullptr);
  auto* compare = cmp.as<Dispatched::Pooled>()->job.as<Job::Compare>();
  ASSERT_NE(compare, nullptr);
  EXPECT_EQ(compare->item_id, "cid");
  // The ".compare" in the name keeps this apart from ".c.txt.vesk-part", the name a download of
  // the same file writes to. The id "cid" has no stored row, and the job is pooled all the same.
  EXPECT_EQ(compare->part_path, dir.path("a/d/.c.txt.compare.vesk-part"));
  EXPECT_FALSE(compare->quick_transfers);

  // None of these kinds of action is handed to the pool, whatever its fields hold.
  for (const Action& a :
       std::vector<Action>{A::LocalMove{"x", "y"}, A::RemoteMove{"i", "x", "y"}, A::LocalMkdir{"d", "i"},
                           A::Link{"l", "i"}, A::Conflict{"c", "i"}, A::RemoteDelete{"r", "i"},
                           A::LocalDelete{"l"}, A::Forget{"f"}, A::Problem{"p", "why"}, A::HoldDeletes{3}})
    EXPECT_NE(engine.dispatch(pair_a(), a, view).as<Dispatched::InPass>(), nullptr) << a;
}

TEST(Dispatch, LocalCopySources) {
  struct Case {
    const char* name;
    // The size of the wanted server item. A setup may put a file of another size on disk.
    std::uint64_t size;
    std::function<void(Here&)> setup;
    std::optional<std::string> label = std::nullopt;  // of the source found; none when none is
    // Relative to the scratch folder, so it starts with the pair's folder. The label does so just
    // for another pair: "docs/a.pdf" here, but "Photos/2021/a.jpg" for a file of pair p.
    std::string source = "a/docs/a.pdf";
  };
  std::vector<Case> cases = {
      {"65,535 bytes: never", 65535,
       [](auto& t) {
         // File and row fit in every respect; one byte below 65,536 is what rules the copy out.
         t.file("docs/a.pdf", 65535);
         t.synced("a", "docs/a.pdf", 65535);
       },
       std::nullopt},
      {"65,536 bytes in this pair", 65536,
       [](auto& t) {
         t.file("docs/a.pdf", 65536);
         t.synced("a", "docs/a.pdf", 65536);
       },
       "docs/a.pdf"},
      {"a fingerprint of a file not synced yet", 65536,
       [](auto& t) {
         t.file("docs/a.pdf", 65536);
         // There is no synced row, just a stored hash with its size and time. That is enough to
         // find the file.
         ASSERT_TRUE(t.engine().state.hash_put("a", "docs/a.pdf", 65536, kFileTime, kHash).has_value());
       },
       "docs/a.pdf"},
      {"another pair's file, named by that pair's folder", 70000,
       [](auto& t) {
         t.file("2021/a.jpg", 70000, "Photos");
         t.synced("p", "2021/a.jpg", 70000);
       },
       "Photos/2021/a.jpg", "Photos/2021/a.jpg"},
      {"recorded time 1 ms off", 65536,
       [](auto& t) {
         t.file("docs/a.pdf", 65536);
         // The file is at kFileTime and the row says 1 ms later, so the recorded hash may be of an
         // earlier content.
         t.synced("a", "docs/a.pdf", 65536, kFileTime + 1);
       },
       std::nullopt},
      {"a symbolic link", 65536,
       [](auto& t) {
         // The link's end has the right size and time, so a check that followed the link would
         // accept it. No row names real.pdf itself, so it can't be found by its own path either.
         t.file("real.pdf", 65536, "Photos");
         t.dir.symlink(t.dir.path("Photos/real.pdf"), "a/docs/a.pdf");
         t.synced("a", "docs/a.pdf", 65536);
       },
       std::nullopt},
      {"a file of another size on disk", 65536,
       [](auto& t) {
         // The row has the wanted size, the file one byte more: a look at the row without the disk
         // would offer the wrong bytes.
         t.file("docs/a.pdf", 65537);
         t.synced("a", "docs/a.pdf", 65536);
       },
       std::nullopt},
      {"the very file being downloaded", 65536,
       [](auto& t) {
         // want.bin is the rel passed to local_copy_source below; a file can't be the source of
         // its own replacement.
         t.file("want.bin", 65536);
         t.synced("a", "want.bin", 65536);
       },
       std::nullopt},
      {"a pair that is no longer configured", 65536,
       [](auto& t) {
         t.file("docs/a.pdf", 65536);
         // The file exists, but the row belongs to a pair without a configured folder, so there is
         // no path to build from it.
         t.synced("gone", "docs/a.pdf", 65536);
       },
       std::nullopt},
      {"the first candidate that passes", 65536,
       [](auto& t) {
         // This row has no file behind it. Whichever of the two rows is looked at first, the
         // missing file must not end the search.
         t.synced("a", "missing.pdf", 65536);
         t.file("docs/a.pdf", 65536);
         t.synced("a", "docs/a.pdf", 65536);
       },
       "docs/a.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Here t;
    c.setup(t);
    if (::testing::Test::HasFatalFailure()) return;
    auto entry = file_entry("w", "/A/want.bin", c.size);
    auto found = t.engine().local_copy_source(t.pair_a(), "want.bin", entry);
    ASSERT_EQ(found.has_value(), c.label.has_value());
    if (!found) continue;
    EXPECT_EQ(found->label, *c.label);
    EXPECT_EQ(found->path, t.dir.path(c.source));
    EXPECT_EQ(found->hash, kHash);

    // The pooled download carries it.
    ASSERT_TRUE(t.engine().state.remote_put(entry).has_value());
    // Dispatch looks the item up by its id, so the row had to be stored first; with none the
    // download would be left to the pass.
    auto d = t.engine().dispatch(t.pair_a(), A::Download{"want.bin", "w"}, Gathered::create({}, {}, {}, {}));
    ASSERT_NE(d.as<Dispatched::Pooled>(), nullptr);
    EXPECT_EQ(d.as<Dispatched::Pooled>()->job.as<Job::Download>()->copy_from, found);
  }
  // No hash on the server: nothing to compare a copy with.
  Here t;
  // The same setup as the case that finds docs/a.pdf, so the entry without a hash is the only
  // difference.
  t.file("docs/a.pdf", 65536);
  t.synced("a", "docs/a.pdf", 65536);
  EXPECT_EQ(t.engine().local_copy_source(t.pair_a(), "want.bin",
                                         file_entry("w", "/A/want.bin", 65536, std::nullopt)),
            std::nullopt);
}

// The result is compared in order, so it must be sorted and free of duplicates as well as reduced.
// The tree "a" swallows the file "a/b", the tree "a/c" and its own second copy, which leaves tree
// "a" and file "x".
TEST(ScopeFilters, Normalising) {
  using S = Scope;
  struct Case {
    const char* name;
    std::vector<Scope> in, want;
  };
  std::vector<Case> cases = {
      {"files and trees under a tree go",
       {S::file("a/b"), S::tree("a"), S::tree("a"), S::tree("a/c"), S::file("x")},
       {S::tree("a"), S::file("x")}},
      {"the whole pair covers everything",
       {S::file("x"), S::tree("q/r"), S::whole(), S::file("")},
       {S::whole()}},
      {"a prefix of bytes is no folder", {S::tree("ab"), S::tree("a")}, {S::tree("a"), S::tree("ab")}},
      {"a file under its own tree rel", {S::file("a"), S::tree("a")}, {S::tree("a")}},
      {"files stay apart", {S::file("b"), S::file("a"), S::file("a")}, {S::file("a"), S::file("b")}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::filter_by_scopes(c.in), c.want) << c.name;
}

TEST(ScopeFilters, ContainmentAndProblems) {
  // "ab" begins with the same byte as "a" but isn't inside it. A plain prefix comparison would
  // wrongly take it into the tree "a".
  std::vector<std::pair<std::string, std::string>> rows = {{"a", "1"}, {"a/x", "2"}, {"ab", "3"}, {"b", "4"}};
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(engine::rows_in_scope(rows, Scope::whole()), rows);
  // A tree covers its own rel as well as what lies below it; a file scope covers the one rel and
  // nothing under it.
  EXPECT_EQ(engine::rows_in_scope(rows, Scope::tree("a")), (Rows{{"a", "1"}, {"a/x", "2"}}));
  EXPECT_EQ(engine::rows_in_scope(rows, Scope::file("a")), (Rows{{"a", "1"}}));
  EXPECT_TRUE(engine::scope_contains(Scope::tree("a"), "a/b/c"));
  EXPECT_FALSE(engine::scope_contains(Scope::tree("a"), "ab"));
  EXPECT_FALSE(engine::scope_contains(Scope::file("a"), "a/b"));
}

// Widening reads real base rows: an item inside folders never synced becomes the outermost one.
TEST(ScopeFilters, WideningOverRealBaseRows) {
  ScratchDir dir;
  auto state = State::open(dir.path("state.db")).value();
  auto with_rows = [&](std::vector<std::string> rels) {
    // Clears what the case before left in pair p. Rows of other pairs stay, and one case counts on
    // that.
    ASSERT_TRUE(state.base_forget_pair("p").has_value());
    for (const auto& r : rels) ASSERT_TRUE(state.base_put("p", base_dir(r, "id-" + r)).has_value());
  };
  struct Case {
    const char* name;
    std::vector<std::string> synced;
    Scope in, want;
  };
  std::vector<Case> cases = {
      {"a synced, a/b not", {"a"}, Scope::file("a/b/c.txt"), Scope::tree("a/b")},
      {"neither synced", {}, Scope::file("a/b/c.txt"), Scope::tree("a")},
      {"the parent synced", {"a", "a/b"}, Scope::file("a/b/c.txt"), Scope::file("a/b/c.txt")},
      {"only the parent synced", {"a/b"}, Scope::file("a/b/c.txt"), Scope::file("a/b/c.txt")},
      {"a top-level file is never widened", {}, Scope::file("c.txt"), Scope::file("c.txt")},
      {"a tree deep in unsynced folders", {"x"}, Scope::tree("x/y/z/w"), Scope::tree("x/y")},
      {"another pair's rows don't count", {}, Scope::file("q/r"), Scope::tree("q")},
  };
  // Put once, outside with_rows: the folder q is synced in another pair. In pair p, q/r must still
  // widen to the tree "q".
  ASSERT_TRUE(state.base_put("other", base_dir("q", "oq")).has_value());
  for (const auto& c : cases) {
    with_rows(c.synced);
    // If the direct parent has a row, the scope stays as it is, even with a folder above it
    // missing. Otherwise it becomes the outermost folder without a row: with x synced, x/y/z/w
    // gives the tree "x/y".
    EXPECT_EQ(engine::parent_base_rows(state, "p", c.in), c.want) << c.name;
  }
  // The pass's starting form widens first, then normalises.
  with_rows({"a"});
  // Both files in a/b widen to the same tree, so normalising has to come second to merge them. a/e
  // keeps its form because its parent "a" has a row.
  EXPECT_EQ(
      engine::filter_by_scopes({Scope::file("a/b/c"), Scope::file("a/b/d"), Scope::file("a/e")}, state, "p"),
      (std::vector<Scope>{Scope::tree("a/b"), Scope::file("a/e")}));
}

}  // namespace
}  // namespace vesk
