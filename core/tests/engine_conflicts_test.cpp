// Comparisons, conflict reports and the server's resolutions, over real folders, the real state
// database and the fake server (which applies resolutions to its own store).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/actions/conflicts.hpp"
#include "support/action_fixture.hpp"
#include "support/state_rows.hpp"
#include "util/text.hpp"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;

// Computes the expected hashes straight from OpenSSL instead of from the engine, so an error in
// the engine's own hashing can't agree with itself. EVP_Digest sets len, and just that part of the
// larger buffer is turned to hex: for SHA-256, 32 bytes.
std::string sha256_of(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return text::hex_lower(std::span<const std::uint8_t>(digest, len));
}

// The tests build a conflict in two steps: open_session leaves the upload that the report needs,
// then reported hands it to the engine and reads the conflict id back from the base row. What
// happened is read from the state store, the activity list and the fake server's book, not from
// return values alone.
struct Conflicts : ActionFixture {
  // An upload session on the server holding `content` for the file at rel, as a conflict upload
  // leaves it (sent, never completed), and its stored row.
  std::string open_session(std::string_view rel, std::string_view content) {
    UploadSpec spec;
    spec.parent_path = model::remote_path("/sync", model::parent_rel(rel));
    spec.name = model::base_name(rel);
    spec.size = content.size();
    spec.mtime = 1'700'000'000'000;
    spec.on_conflict = "fail";
    spec.if_match = std::string(engine::kConflictIfMatch);
    spec.sha256 = sha256_of(content);
    auto session = engine().api.create_upload(spec);
    EXPECT_TRUE(session) << session.error().display();
    // The whole content goes up as one part at offset 0, and no completing call follows. The
    // server therefore holds the bytes while its file at the path stays as it was.
    EXPECT_TRUE(engine().api.send_part(session->id, 0, std::string(content)));
    // The stored row ties the session to the pair and path together with the hash and size of what
    // was sent. The tests look for this row to see whether a session is still the engine's to
    // reuse or has been handed over with the report.
    EXPECT_TRUE(engine().state.upload_put("p", rel, session->id, spec.sha256, static_cast<std::int64_t>(content.size())));
    return session->id;
  }
  // The conflict ids the state store holds open.
  std::vector<std::string> open_conflicts() {
    // Each open conflict comes out as "a.txt=<id>", so one comparison checks both the path and the
    // id.
    auto open = engine().state.conflicts();
    EXPECT_TRUE(open) << open.error().display();
    std::vector<std::string> out;
    for (const auto& c : *open) out.push_back(c.rel + "=" + c.conflict_id);
    return out;
  }
  // Reports the file at rel as a conflict with a session of its content; gives the conflict id.
  std::string reported(std::string_view rel, const Entry& item) {
    // The session is opened from the file as it lies on disk, so the upload and the version here
    // agree when the report is made. The file must exist before this call.
    const std::string upload = open_session(rel, read_local(rel));
    auto o = engine().report_conflict(rel, item.id, upload, pc(), view());
    EXPECT_EQ(outcome_text(o), "done");
    auto row = base_row("p", rel);
    // An absent row or a row without a conflict gives an empty string, which callers that go on to
    // use the id check for first.
    return row && row->conflict_id ? *row->conflict_id : std::string();
  }
  std::vector<std::string> resolved_entries() {
    std::vector<std::string> out;
    // Filtering on the start of the text leaves out the entry written when the conflict was
    // reported, and error entries about a resolution that failed. What remains is one line for
    // each resolution that was applied.
    for (const auto& a : engine().activity)
      if (a.text.starts_with("Conflict resolved")) out.push_back(a.rel + ": " + a.text);
    return out;
  }
};

// ---- Comparisons ------------------------------------------------------------------------------

TEST_F(Conflicts, ComparisonWithTheServersHashDownloadsNothing) {
  write_local("p", "a.txt", "same");
  const Entry f = server_write("/sync/a.txt", "same");
  // With quick transfers on, the comparison asks the server to hash the file. With them off it
  // asks for the item instead, as the faults set in ComparisonWaits also rely on.
  engine().quick_transfers = true;
  server.clear_requests();

  EXPECT_EQ(outcome_text(run(Action::Compare{"a.txt", f.id})), "done");
  // One request for the hash and none for content: matching hashes are enough to record the pair
  // as in step, however large the file is.
  EXPECT_EQ(server.requests_to("/api/v1/items/" + f.id + "/hash").size(), 1u);
  EXPECT_TRUE(server.requests_to("/api/v1/files/content").empty());
  auto row = base_row("p", "a.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->item_id, f.id);
  EXPECT_EQ(row->hash, sha256_of("same"));
  EXPECT_EQ(remote_row("/sync/a.txt")->id, f.id);
}

TEST_F(Conflicts, ComparisonWithoutAHashReadsAScratchCopyOutsideThePair) {
  write_local("p", "a.txt", "same content");
  const Entry f = server_write("/sync/a.txt", "same content");
  // A server file that is also the name of the old comparison copy: nothing may touch it.
  write_local("p", ".a.txt.compare.vesk-part", "a file of the user's");
  // The item is answered with its hash taken out, so the engine has nothing to compare against and
  // must read the content and hash it itself. The fault replaces the answer to the item request
  // alone; the content request below reaches the fake server as usual.
  Entry unhashed = f;
  unhashed.hash.reset();
  engine().quick_transfers = false;
  server.inject("GET", "/api/v1/items/" + f.id, fake::Fault::respond(200, nlohmann::json{{"item", fake::entry_json(unhashed)}}.dump()));
  server.clear_requests();

  EXPECT_EQ(outcome_text(run(Action::Compare{"a.txt", f.id})), "done");
  EXPECT_EQ(server.requests_to("/api/v1/files/content").size(), 1u);
  EXPECT_EQ(base_row("p", "a.txt")->hash, sha256_of("same content"));
  EXPECT_EQ(read_local(".a.txt.compare.vesk-part"), "a file of the user's");
  // The scratch copy must be gone once the comparison ends. Its path also depends on the pair, so
  // the same relative path in pairs "p" and "q" can't have two comparisons writing to one file.
  EXPECT_FALSE(std::filesystem::exists(engine::compare_part_path(engine().options.data_dir, "p", "a.txt")));
  EXPECT_NE(engine::compare_part_path(engine().options.data_dir, "p", "a.txt"),
            engine::compare_part_path(engine().options.data_dir, "q", "a.txt"));
}

TEST_F(Conflicts, ComparisonWaits) {
  struct Case {
    std::string name;
    bool quick;
    int status;
    std::string expected;
    bool wake;
  };
  // A 404 or 409 means the server's file is in motion, so the action is put off, while a 500 is a
  // failure that carries the server's own message. Only the 404 also sets wake. For example,
  // "gone" with quick off gets its 404 from the item request and ends as "not ready: deleted on
  // the server meanwhile" with wake set.
  const std::vector<Case> cases = {
      {"gone, quick", true, 404, "not ready: deleted on the server meanwhile", true},
      {"gone", false, 404, "not ready: deleted on the server meanwhile", true},
      {"changing, quick", true, 409, "not ready: the file is changing on the server", false},
      {"changing", false, 409, "not ready: the file is changing on the server", false},
      {"broken", true, 500, "failed: broken", false},
  };
  write_local("p", "a.txt", "x");
  const Entry f = server_write("/sync/a.txt", "y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine().quick_transfers = c.quick;
    // Wake is reset for each case because the engine is shared: the true left by a "gone" case
    // would otherwise hide a missing or wrong value in the next one.
    engine().wake = false;
    // The fault has to sit on the request this mode makes first: POST to the hash address when
    // quick, GET of the item when not. On the other address it would not be met.
    server.inject(c.quick ? "POST" : "GET", c.quick ? "/api/v1/items/" + f.id + "/hash" : "/api/v1/items/" + f.id,
                  fake::Fault::error(c.status, "x", "broken"));
    EXPECT_EQ(outcome_text(run(Action::Compare{"a.txt", f.id})), c.expected);
    EXPECT_EQ(engine().wake, c.wake);
    // No outcome here may leave a base row, since such a row says both sides were found equal, and
    // these comparisons never got that far.
    EXPECT_FALSE(base_row("p", "a.txt"));
    server.clear_faults();
  }
}

TEST_F(Conflicts, AnEditMadeDuringAComparisonIsStillSeenAsAnEdit) {
  write_local("p", "a.txt", "as scanned");
  const Entry f = server_write("/sync/a.txt", "as scanned");
  // The view is taken before the edit and passed to the action, so the comparison works from a
  // scan that the disk no longer matches.
  const Gathered seen = view();
  const LocalItem scanned = *seen.local("a.txt");
  // The edit lands while the comparison is under way (after the scan, before the record).
  write_local("p", "a.txt", "edited during the comparison");
  engine().quick_transfers = true;

  EXPECT_EQ(outcome_text(run(Action::Compare{"a.txt", f.id}, seen)), "done");
  auto row = base_row("p", "a.txt");
  ASSERT_TRUE(row);
  // The row keeps the hash, size and time of the scan together: 10 bytes for "as scanned", while
  // the file now has 28. The difference is what shows the edit to a later pass. Had the row taken
  // the new size and time beside the old hash, the edit would look already synced.
  EXPECT_EQ(row->hash, sha256_of("as scanned"));
  EXPECT_EQ(static_cast<std::uint64_t>(row->size), scanned.size) << "the size beside the hash is the scan's";
  EXPECT_EQ(row->mtime, scanned.mtime);
  // The path is queued for another look, so the edit doesn't depend on a separate file event to be
  // noticed.
  EXPECT_EQ(take_scopes("p"), std::vector<Scope>{Scope::file("a.txt")});
  EXPECT_EQ(read_local("a.txt"), "edited during the comparison");
}

// Without the scan's hash the file is read here: an edit landing between its metadata and its
// content must not give a row that pairs one version's size and time with the other's hash.
TEST_F(Conflicts, AnEditBetweenTheReadsOfAComparisonRecordsNothing) {
  write_local("p", "a.txt", "mine");
  const Entry f = server_write("/sync/a.txt", "the server's version");
  // The hook writes exactly the server's content, the hardest case: the hash read afterwards
  // equals the server's, though the metadata read before it belongs to the 4 bytes of "mine".
  // Comparing hashes alone would accept this and record a size of 4 beside the hash of a 20-byte
  // text.
  engine().before_hash = [&](std::string_view rel) { write_local("p", std::string(rel), "the server's version"); };

  // An empty view holds no scanned hash for a.txt, which makes finish_compare read the file itself
  // and so reach the hook.
  const Gathered unscanned = Gathered::create({}, {}, {}, {});
  EXPECT_EQ(outcome_text(engine().finish_compare(pc(), "a.txt", f.id, unscanned, f, *f.hash)),
            "not ready: still being written");
  EXPECT_FALSE(base_row("p", "a.txt"));
  EXPECT_EQ(take_scopes("p"), std::vector<Scope>{Scope::file("a.txt")});

  // With the hook gone the file holds still. It already has the server's text from the first
  // attempt, so the same call now succeeds and records size and hash of one version.
  engine().before_hash = nullptr;
  EXPECT_EQ(outcome_text(engine().finish_compare(pc(), "a.txt", f.id, unscanned, f, *f.hash)), "done");
  auto row = base_row("p", "a.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->hash, sha256_of("the server's version"));
  EXPECT_EQ(row->size, static_cast<std::int64_t>(std::string_view("the server's version").size()));
}

// ---- Conflict reports -------------------------------------------------------------------------

TEST_F(Conflicts, TheReportSaysWhichVersionsAreKnown) {
  struct Case {
    std::string name;
    std::optional<std::string> base_etag;    // none: no base row
    std::optional<std::string> remote_etag;  // none: no remote row
  };
  // An empty tag and a missing row are separate cases because the two sides treat them
  // differently. An empty base tag is left out of the report just like a missing base row, while
  // an empty remote tag is still sent, as an empty string.
  const std::vector<Case> cases = {
      {"both known", "e-base", "e-remote"},
      {"base row with an empty tag", "", "e-remote"},
      {"no base row", std::nullopt, "e-remote"},
      {"remote row with an empty tag", "e-base", ""},
      {"no remote row", "e-base", std::nullopt},
      {"neither", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_local("p", "a.txt", "mine");
    const Entry f = server_write("/sync/a.txt", "theirs");
    // Both tables are emptied first so that the rows present are just the ones this case asks for;
    // a row from the previous case would supply a tag that should be absent.
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
    ASSERT_TRUE(engine().state.remote_clear());
    if (c.base_etag) {
      synced("a.txt", f);
      // The row is first made as a normal sync leaves it and then given the case's tag, so the tag
      // is the one thing that differs from an ordinary row.
      auto row = *base_row("p", "a.txt");
      row.etag = *c.base_etag;
      ASSERT_TRUE(engine().state.base_put("p", row));
    }
    if (c.remote_etag) {
      Entry r = f;
      r.etag = *c.remote_etag;
      ASSERT_TRUE(engine().state.remote_put(r));
    }
    const std::string upload = open_session("a.txt", "mine");
    server.clear_requests();

    EXPECT_EQ(outcome_text(engine().report_conflict("a.txt", f.id, upload, pc(), view())), "done");
    const auto sent = server.requests_to("/api/v1/sync/conflicts");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].param("space"));
    const auto body = nlohmann::json::parse(sent[0].body);
    // The whole body is compared, so an extra key fails as surely as a missing one. With an empty
    // base tag, for instance, baseEtag must not appear at all, not even as an empty string.
    nlohmann::json expected{{"itemId", f.id}, {"uploadId", upload}, {"deviceId", "0123456789abcdef"},
                            {"deviceName", "test computer"}};
    if (c.base_etag && !c.base_etag->empty()) expected["baseEtag"] = *c.base_etag;
    if (c.remote_etag) expected["remoteEtag"] = *c.remote_etag;
    EXPECT_EQ(body, expected);

    auto row = base_row("p", "a.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->item_id, f.id);
    ASSERT_TRUE(row->conflict_id);
    EXPECT_EQ(server.book().conflicts().back().id, *row->conflict_id);
    // Without an earlier sync the report has to create the row that carries the conflict. It
    // claims no synced version: empty tag, size 0 and no hash. The file id is that of the file
    // here, so the row still belongs to a real local file.
    if (!c.base_etag) {
      EXPECT_EQ(row->etag, "");
      EXPECT_EQ(row->size, 0);
      EXPECT_FALSE(row->hash);
      EXPECT_EQ(row->file_id, localfs::file_id(at("a.txt")));
    }
    EXPECT_FALSE(engine().state.upload_get("p", "a.txt")) << "the session is the server's now";
    EXPECT_TRUE(server.book().upload(upload)) << "the session is left open";
    EXPECT_EQ(last_activity(), "conflict a.txt: Changed here and on the server: resolve it in Vesk");
    (void)server.store().remove(f.id);
  }
}

TEST_F(Conflicts, ARefusedReportKeepsTheSessionForTheNextAttempt) {
  write_local("p", "a.txt", "mine");
  const Entry f = server_write("/sync/a.txt", "theirs");
  const std::string upload = open_session("a.txt", "mine");
  // The session row may be given up only after the server accepts the report. On this 500 it must
  // keep the same upload id, so that the next attempt can report the content already sent, and the
  // item must not be marked as in conflict.
  server.inject("POST", "/api/v1/sync/conflicts", fake::Fault::error(500, "x", "not now"));
  EXPECT_EQ(outcome_text(engine().report_conflict("a.txt", f.id, upload, pc(), view())), "failed: not now");
  EXPECT_EQ(engine().state.upload_get("p", "a.txt")->upload_id, upload);
  EXPECT_TRUE(open_conflicts().empty());
}

// The conflict upload sends the file as the scan hashed it, or nothing: a file caught between an
// editor's truncate and its write once went up empty, and "keep both" kept that empty copy.
TEST_F(Conflicts, AConflictUploadWaitsForAFileThatIsNotAsScanned) {
  // One minute before the engine's clock counts as settled. The "still being written" case uses
  // 100 ms instead, which is too recent for the upload to go ahead.
  const std::int64_t quiet = engine().timings.wall_ms() - 60'000;
  auto set_time = [&](std::int64_t ms) {
    // Milliseconds are split into whole seconds and nanoseconds: 1,250 ms becomes 1 s and
    // 250,000,000 ns. Access and modification time get the same value.
    const struct timespec t[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    std::string name;
    std::int64_t scanned_at;           // the file's time when the pass scanned it
    std::function<void()> after_scan;  // what happens to it before the upload
    std::string expected;
  };
  // The first two cases differ from the scan and the third matches it but is too fresh. The
  // emptied file is also fresh, since truncating it updates its time, yet "changed while syncing"
  // is expected: a mismatch with the scan is what gets reported there.
  const std::vector<Case> cases = {
      {"emptied after the scan, its new content not yet written", quiet,
       [&] { std::filesystem::resize_file(at("a.txt"), 0); }, "not ready: changed while syncing"},
      {"rewritten after the scan, same size", quiet,
       [&] {
         // "MINE" is 4 bytes like "mine", so the size gives nothing away. The time is then set
         // back to one second after the scanned one, still long settled, which leaves the changed
         // time as the sign of the rewrite and keeps the freshness rule out of it.
         write_local("p", "a.txt", "MINE");
         set_time(quiet + 1'000);
       },
       "not ready: changed while syncing"},
      {"still being written", engine().timings.wall_ms() - 100, [] {}, "not ready: still being written"},
      {"gone", quiet, [&] { std::filesystem::remove(at("a.txt")); }, "not ready: vanished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_local("p", "a.txt", "mine");
    set_time(c.scanned_at);
    const Entry f = server_write("/sync/a.txt", "theirs");
    const Gathered scanned = view();
    c.after_scan();
    server.clear_requests();
    // The book keeps conflicts from earlier cases, so the count is compared with its value before
    // the action and not with zero.
    const auto reported_before = server.book().conflicts().size();

    EXPECT_EQ(outcome_text(run(Action::Conflict{"a.txt", f.id}, scanned)), c.expected);
    EXPECT_TRUE(server.requests_to("/api/v1/uploads").empty()) << "no session for a view nobody wrote";
    EXPECT_EQ(server.book().conflicts().size(), reported_before);
    EXPECT_FALSE(engine().state.upload_get("p", "a.txt"));
    EXPECT_TRUE(open_conflicts().empty());

    // Once the file is settled and scanned again, it goes up whole and "keep both" keeps it.
    write_local("p", "a.txt", "mine, settled");
    // The write above leaves a fresh time, which would put the upload off again as still being
    // written. Moving it back lets the action go ahead, and with no view passed in it works from a
    // new scan.
    set_time(quiet + 2'000);
    EXPECT_EQ(outcome_text(run(Action::Conflict{"a.txt", f.id})), "done");
    ASSERT_EQ(server.book().conflicts().size(), reported_before + 1);
    ASSERT_TRUE(server.resolve_conflict(server.book().conflicts().back().id, "both"));
    const auto kept = server_stat("/sync/a (2).txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*server.store().content(kept->id), "mine, settled");

    (void)server.store().remove(f.id);
    (void)server.store().remove(kept->id);
    // The resolution was made on the server only and never applied to the engine, so the base row
    // still carries this conflict. Dropping it lets the next case start with no conflict open.
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

// ---- Resolutions ------------------------------------------------------------------------------

TEST_F(Conflicts, ResolutionsOnTheServerAndHere) {
  struct Case {
    std::string resolution;
    std::string text;
    // What the server holds afterwards at a.txt and beside it.
    std::string server_file;
    std::optional<std::string> beside;
  };
  // With "computer" the server's file takes the content of the session. With "server" it stays as
  // it is and the session's content is dropped. With "both" it also stays, and the session's
  // content becomes "a (2).txt".
  const std::vector<Case> cases = {
      {"computer", "Conflict resolved: kept this computer's version", "mine", std::nullopt},
      {"server", "Conflict resolved: kept the server's version", "theirs", std::nullopt},
      {"both", "Conflict resolved: kept both versions", "theirs", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    write_local("p", "a.txt", "mine");
    const Entry base = server_write("/sync/a.txt", "base");
    synced("a.txt", known("/sync/a.txt"));
    // The row is copied before the server's edit and the report, so the checks below can tell that
    // neither reporting nor resolving for this computer touched its tag and hash.
    const BaseItem before = *base_row("p", "a.txt");
    const Entry theirs = server_write("/sync/a.txt", "theirs");
    const std::string id = reported("a.txt", theirs);
    ASSERT_FALSE(id.empty());
    // Reporting may already have set wake and queued paths. Both are cleared here so that what is
    // checked at the end comes from applying the resolution.
    engine().wake = false;
    take_scopes("p");

    ASSERT_TRUE(server.resolve_conflict(id, c.resolution));
    EXPECT_EQ(*server.store().content(base.id), c.server_file);
    const auto beside = server_stat("/sync/a (2).txt");
    EXPECT_EQ(beside.has_value(), c.beside.has_value());
    if (beside && c.beside) {
      EXPECT_EQ(*server.store().content(beside->id), *c.beside);
    }
    EXPECT_FALSE(server.book().upload(server.book().conflicts().back().upload_id)) << "the session is used up";

    engine().apply_resolution(id, c.resolution);
    EXPECT_TRUE(open_conflicts().empty());
    auto row = base_row("p", "a.txt");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->conflict_id);
    // Keeping this computer's version only clears the conflict. In the other two cases the tag is
    // emptied, so the server's version still counts as one not yet fetched, and the row takes the
    // hash and size of the file here (4 bytes for "mine") so that this file is not mistaken for a
    // new edit.
    if (c.resolution == "computer") {
      EXPECT_EQ(row->etag, before.etag);
      EXPECT_EQ(row->hash, before.hash);
      EXPECT_FALSE(row->local_only);
    } else {
      EXPECT_EQ(row->etag, "");
      EXPECT_EQ(row->hash, sha256_of("mine"));
      EXPECT_EQ(row->size, 4);
      EXPECT_TRUE(row->local_only) << "the next download keeps this computer's version in the trash";
    }
    EXPECT_EQ(last_activity(), "info a.txt: " + c.text);
    EXPECT_TRUE(engine().wake);
    EXPECT_EQ(take_scopes("p"), std::vector<Scope>{Scope::file("a.txt")});

    (void)server.store().remove(base.id);
    if (beside) (void)server.store().remove(beside->id);
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

// A resolution that keeps the server's version records this computer's file as it is now; an
// edit landing while it is read leaves the conflict open until the file holds still.
TEST_F(Conflicts, AnEditWhileAResolutionReadsTheFileKeepsTheConflictOpen) {
  for (const std::string resolution : {"server", "both"}) {
    SCOPED_TRACE(resolution);
    write_local("p", "a.txt", "mine");
    const Entry f = server_write("/sync/a.txt", "theirs");
    const std::string id = reported("a.txt", f);
    ASSERT_FALSE(id.empty());
    // This copy includes the open conflict id, so the equality check below also proves that the
    // conflict was not half closed by the failed attempt.
    const BaseItem before = *base_row("p", "a.txt");
    engine().catch_up_due = false;
    take_scopes("p");
    engine().before_hash = [&](std::string_view rel) { write_local("p", std::string(rel), "mine, edited since"); };

    engine().apply_resolution(id, resolution);
    EXPECT_EQ(base_row("p", "a.txt"), before) << "the row is left as it was";
    EXPECT_EQ(open_conflicts(), std::vector<std::string>{"a.txt=" + id});
    EXPECT_TRUE(resolved_entries().empty());
    EXPECT_TRUE(engine().catch_up_due) << "the resolution is read again";
    EXPECT_EQ(take_scopes("p"), std::vector<Scope>{Scope::file("a.txt")});

    engine().before_hash = nullptr;
    // The same resolution is applied again, now with the file at rest. The row records the edited
    // text and not the "mine" that was reported, because it describes what the coming download
    // will replace.
    engine().apply_resolution(id, resolution);
    EXPECT_TRUE(open_conflicts().empty());
    auto row = base_row("p", "a.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, sha256_of("mine, edited since"));
    EXPECT_EQ(row->size, static_cast<std::int64_t>(std::string_view("mine, edited since").size()));

    (void)server.store().remove(f.id);
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
    // Entries gather in one list for the whole test, and the next round expects no resolved entry
    // after its first attempt.
    engine().activity.clear();
  }
}

// The file deleted here while its conflict was open: its rows go quietly. Had the server moved
// the item meanwhile, passes left it alone at its new place, which is read again now: without
// the row nothing else leads a pass there, and the server's copy would never come down.
TEST_F(Conflicts, AResolutionForAFileGoneHereDropsItsRowsQuietly) {
  struct Case {
    const char* resolution;
    std::optional<std::string> moved_to;  // where the server moved the item meanwhile
  };
  const std::vector<Case> cases = {
      {"server", std::nullopt},
      {"both", std::nullopt},
      {"server", "sub/a.txt"},
      {"both", "sub/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resolution) + " " + c.moved_to.value_or("-"));
    write_local("p", "a.txt", "mine");
    const Entry f = server_write("/sync/a.txt", "theirs");
    const std::string id = reported("a.txt", f);
    std::vector<Scope> expected;
    if (c.moved_to) {
      server_mkdir("/sync/sub");
      ASSERT_TRUE(server.store().move(f.id, "/sync/sub"));
      // The move keeps the name, so a rename follows only when the new place ends differently. For
      // "sub/b.txt" the item goes to sub as a.txt and then becomes b.txt; for "sub/a.txt" the move
      // is enough.
      if (const auto name = model::base_name(*c.moved_to); name != "a.txt") {
        ASSERT_TRUE(server.store().rename(f.id, name));
      }
      // The engine must know the item's new place before the resolution arrives, or it would have
      // no path there to queue.
      known("/sync/" + *c.moved_to);
      expected.push_back(Scope::file(*c.moved_to));
    }
    // The scopes are compared in order: the new place comes first, then the old path. An item that
    // wasn't moved gives the old path alone.
    expected.push_back(Scope::file("a.txt"));
    std::filesystem::remove(at("a.txt"));
    engine().wake = false;
    take_scopes("p");
    // The count is taken after the report has made its own entry, so an equal count later means
    // that dropping the rows added nothing for the user to see.
    const auto entries = engine().activity.size();

    engine().apply_resolution(id, c.resolution);
    EXPECT_FALSE(base_row("p", "a.txt"));
    EXPECT_EQ(take_scopes("p"), expected);
    EXPECT_EQ(engine().activity.size(), entries);
    EXPECT_FALSE(engine().wake);

    // Removing the folder may take the moved item with it, so the result of the removal by id that
    // follows is ignored.
    if (auto sub = server_stat("/sync/sub")) (void)server.store().remove(sub->id);
    (void)server.store().remove(f.id);
    ASSERT_TRUE(engine().state.remote_clear());
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

TEST_F(Conflicts, AResolutionOfNoKnownConflictChangesNothing) {
  write_local("p", "a.txt", "mine");
  const Entry f = server_write("/sync/a.txt", "theirs");
  // A real conflict is left open on purpose: with it present, an unknown id that was matched
  // loosely would change the database dump or close the wrong conflict.
  const std::string id = reported("a.txt", f);
  test::Raw raw(engine().options.data_dir / "state.db");
  const auto before = raw.dump();
  const auto entries = engine().activity.size();
  engine().apply_resolution("no-such-conflict", "server");
  EXPECT_EQ(raw.dump(), before);
  EXPECT_EQ(engine().activity.size(), entries);
  EXPECT_EQ(open_conflicts(), std::vector<std::string>{"a.txt=" + id});
}

TEST_F(Conflicts, AResolutionThatCantBeWrittenStaysOpenAndIsAppliedWhenItComesAgain) {
  write_local("p", "a.txt", "mine");
  const Entry f = server_write("/sync/a.txt", "theirs");
  const std::string id = reported("a.txt", f);
  {
    // Another connection holds the write lock until the engine's write gives up.
    test::Raw raw(engine().options.data_dir / "state.db");
    // SQLite takes the write lock at BEGIN IMMEDIATE, not at the first write, so the engine's
    // write is refused although this connection changes nothing. The rollback frees the lock
    // before the second attempt.
    raw.exec("BEGIN IMMEDIATE");
    engine().apply_resolution(id, "computer");
    raw.exec("ROLLBACK");
  }
  EXPECT_TRUE(resolved_entries().empty()) << "no resolution was applied";
  EXPECT_EQ(open_conflicts(), std::vector<std::string>{"a.txt=" + id});
  EXPECT_THAT(last_activity(), HasSubstr("error a.txt: applying the resolution of the conflict"));

  // Exactly one resolved entry is expected after both attempts: the refused one may log an error
  // but must not announce a result that was not stored.
  engine().apply_resolution(id, "computer");
  EXPECT_TRUE(open_conflicts().empty());
  EXPECT_EQ(resolved_entries(), std::vector<std::string>{"a.txt: Conflict resolved: kept this computer's version"});
}

// A resolution made while no engine listened reaches it through the start's catch-up alone: a
// start cut short before it leaves the catch-up to the next cycle, or the conflict stays open.
TEST_F(Conflicts, AResolutionMissedByAStartCutShortIsCaughtUpByTheNextCycle) {
  struct Case {
    const char* name;
    bool waiting_command;  // else the change feed fails once
  };
  for (const Case& c : {Case{"a waiting command", true}, Case{"a failed feed read", false}}) {
    SCOPED_TRACE(c.name);
    write_local("p", "a.txt", "mine");
    const Entry f = server_write("/sync/a.txt", "theirs");
    const std::string id = reported("a.txt", f);
    // The server settles the conflict but apply_resolution is not called, so the engine can learn
    // of it only by asking.
    ASSERT_TRUE(server.resolve_conflict(id, "server"));

    if (c.waiting_command) {
      // The two ways to cut the start short must be told apart by their error: a waiting command
      // gives an interruption, a failed feed read an ordinary error. In both cases the conflict is
      // still open afterwards.
      engine().interrupt->store(true);
    } else {
      server.inject("GET", "/api/v1/changes", fake::Fault::error(500, "internal", "not now"));
    }
    const auto checked = engine().check_account();
    ASSERT_FALSE(checked);
    EXPECT_EQ(engine::is_interrupted(checked.error()), c.waiting_command);
    EXPECT_EQ(open_conflicts(), std::vector<std::string>{"a.txt=" + id});

    // The flag must be lowered first, or the cycle meant to catch up could be stopped in the same
    // way as the start.
    engine().interrupt->store(false);
    engine().run_passes();
    EXPECT_TRUE(open_conflicts().empty());
    EXPECT_EQ(resolved_entries(), std::vector<std::string>{"a.txt: Conflict resolved: kept the server's version"});

    engine().activity.clear();
    std::filesystem::remove(at("a.txt"));
    (void)server.store().remove(f.id);
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

// A catch-up that can't read the server's list stays due: each later cycle asks once more (paced
// like any cycle, no wait cut short) until one reads it, with no reopened stream needed.
TEST_F(Conflicts, AResolutionWhoseListReadFailedIsCaughtUpByALaterCycle) {
  struct Case {
    const char* name;
    bool at_start;  // else in the cycle after an offline period
    int failures;
  };
  for (const Case& c : {Case{"at start", true, 1}, Case{"at start, twice", true, 2},
                        Case{"after an offline period", false, 1}}) {
    SCOPED_TRACE(c.name);
    write_local("p", "a.txt", "mine");
    const Entry f = server_write("/sync/a.txt", "theirs");
    const std::string id = reported("a.txt", f);
    ASSERT_TRUE(server.resolve_conflict(id, "server"));
    const auto list_reads = [&] {
      std::size_t n = 0;
      // Reports are posted to the same address as the list is read from, so only GET requests are
      // counted.
      for (const auto& r : server.requests_to("/api/v1/sync/conflicts")) n += r.method == "GET";
      return n;
    };
    server.inject("GET", "/api/v1/sync/conflicts", fake::Fault::error(500, "internal", "not now"), c.failures);
    server.clear_requests();

    if (c.at_start) {
      // The start succeeds even though its read of the conflict list fails: that read must not
      // keep the account from being used, only leave the catch-up due.
      ASSERT_TRUE(engine().check_account());
    } else {
      engine().online = false;
      engine().run_passes();
      ASSERT_TRUE(engine().online);
    }
    // The start, or the cycle that came back online, has made the first failed read already, so a
    // cycle is run only from the second failure on. With two failures the count goes 1, then 2,
    // and the successful read below makes it 3.
    for (int failed = 1; failed <= c.failures; ++failed) {
      if (failed > 1) engine().run_passes();
      EXPECT_EQ(list_reads(), static_cast<std::size_t>(failed));
      EXPECT_EQ(open_conflicts(), std::vector<std::string>{"a.txt=" + id});
      EXPECT_TRUE(engine().catch_up_due);
      // The next cycle must lie in the future. A deadline already reached would have the engine
      // ask a failing server again without a pause.
      EXPECT_GT(engine().wait_deadline(), engine().timings.now());
    }

    engine().run_passes();
    EXPECT_EQ(list_reads(), static_cast<std::size_t>(c.failures) + 1);
    EXPECT_FALSE(engine().catch_up_due);
    EXPECT_TRUE(open_conflicts().empty());
    EXPECT_EQ(resolved_entries(), std::vector<std::string>{"a.txt: Conflict resolved: kept the server's version"});
    // One more cycle shows that the successful read ended the catch-up; the number of reads must
    // stay where it was.
    engine().run_passes();
    EXPECT_EQ(list_reads(), static_cast<std::size_t>(c.failures) + 1) << "asked again once caught up";

    engine().activity.clear();
    std::filesystem::remove(at("a.txt"));
    (void)server.store().remove(f.id);
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

TEST_F(Conflicts, ARefusedDropOfTheRowsKeepsTheConflictOpen) {
  write_local("p", "a.txt", "mine");
  const Entry f = server_write("/sync/a.txt", "theirs");
  const std::string id = reported("a.txt", f);
  std::filesystem::remove(at("a.txt"));
  test::Raw raw(engine().options.data_dir / "state.db");
  // The trigger makes SQLite abort a delete from the base table. Since the file is gone here,
  // applying the resolution means dropping its row, and this refuses exactly that step while reads
  // go on working.
  raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'refused'); END");
  engine().apply_resolution(id, "server");
  // The conflict must stay listed as open after the refusal: with it closed and its row still
  // present, nothing would lead the engine to apply the resolution again.
  EXPECT_EQ(open_conflicts(), std::vector<std::string>{"a.txt=" + id});
  EXPECT_THAT(last_activity(), HasSubstr("error a.txt: applying the resolution of the conflict"));

  // Once deletes work again, the same call drops the row and closes the conflict, with nothing
  // left over from the refused attempt in its way.
  raw.exec("DROP TRIGGER refuse");
  engine().apply_resolution(id, "server");
  EXPECT_TRUE(open_conflicts().empty());
  EXPECT_FALSE(base_row("p", "a.txt"));
}

}  // namespace
}  // namespace vesk::testing
