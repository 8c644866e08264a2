// Engine::status, Engine::publish and "status.json", Engine::set_busy, Engine::went_offline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "engine/engine.hpp"
#include "engine/status.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;

// Returns the bytes unchanged, and an empty string when the file can't be opened, so a missing
// file shows up as a failed comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct EngineStatus : EngineFixture {
  // A conflict is a base row whose conflict_id is set. The item id is built from pair and path, so
  // rows added for different files don't share one.
  void add_conflict(Engine& e, const std::string& pair, const std::string& rel, const std::string& id) {
    BaseItem b;
    b.rel = rel;
    b.item_id = "item-" + pair + "-" + rel;
    b.etag = "e";
    b.conflict_id = id;
    ASSERT_TRUE(e.state.base_put(pair, b));
  }
  void add_problem(Engine& e, const std::string& pair, const std::string& rel, const std::string& reason) {
    ASSERT_TRUE(e.state.problem_set(pair, rel, reason, 42));
  }
};

// The defaults describe a pair with nothing to do. `main` and `side` end up in single engine-wide
// fields, so at most one pair of a case can carry each.
struct PairSetup {
  bool paused = false;
  std::optional<Hold> hold = std::nullopt;
  bool pending = false;
  bool main = false;
  bool side = false;
};

TEST_F(EngineStatus, Situations) {
  using S = StatusState;
  using P = PairState;
  // One row gives the engine's flags and rows, then the expected overall state, its detail text
  // and one state per pair, in the order of `pairs`.
  struct Case {
    const char* label;
    bool signed_out, online, paused, busy;
    int conflicts, problems;
    std::vector<PairSetup> pairs;
    S state;
    const char* detail;
    std::vector<P> pair_states;
  };
  const PairSetup plain{};
  const PairSetup held{.hold = Hold::deletes(3)};
  const PairSetup pending{.pending = true};
  // The rows pin the order of precedence: signed out, offline, paused, attention, syncing, idle.
  // "offline" is also busy with a conflict, yet shows Offline. For a single pair, a pause wins
  // over being offline, and so does a hold: signed out, the three pairs show Offline, Attention
  // and Paused.
  const std::vector<Case> cases = {
      {"idle", false, true, false, false, 0, 0, {plain}, S::Idle, "Up to date", {P::Idle}},
      {"busy", false, true, false, true, 0, 0, {plain}, S::Syncing, "Syncing", {P::Idle}},
      {"signed out and offline", true, false, false, false, 0, 0, {plain, held, {.paused = true}}, S::Error,
       "Signed out: sign in again", {P::Offline, P::Attention, P::Paused}},
      {"offline", false, false, false, true, 1, 0, {plain}, S::Offline, "Can't reach the server", {P::Offline}},
      {"paused wins over hold and conflicts", false, true, true, false, 2, 0, {held}, S::Paused, "Paused",
       {P::Paused}},
      {"one conflict", false, true, false, true, 1, 0, {plain}, S::Attention, "1 conflict", {P::Idle}},
      {"three conflicts", false, true, false, false, 3, 0, {plain}, S::Attention, "3 conflicts", {P::Idle}},
      {"two problems alone", false, true, false, false, 0, 2, {plain}, S::Attention, "2 can't sync", {P::Idle}},
      {"one problem and a hold", false, true, false, false, 0, 1, {held}, S::Attention,
       "1 can't sync, a folder needs a decision", {P::Attention}},
      {"everything", false, true, false, false, 2, 1, {held}, S::Attention,
       "2 conflicts, 1 can't sync, a folder needs a decision", {P::Attention}},
      {"hold while a pass runs", false, true, false, true, 0, 0, {held}, S::Attention, "a folder needs a decision",
       {P::Attention}},
      {"running pass of a pair paused on its own", false, true, false, true, 0, 0, {{.paused = true, .pending = true, .main = true}},
       S::Syncing, "Syncing", {P::Paused}},
      {"pending work waits", false, true, false, false, 0, 0, {pending, plain}, S::Idle, "Up to date",
       {P::Waiting, P::Idle}},
      {"main and side passes sync", false, true, false, true, 0, 0,
       {{.pending = true, .main = true}, {.pending = true, .side = true}, pending}, S::Syncing, "Syncing",
       {P::Syncing, P::Syncing, P::Waiting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder per case keeps the conflict and problem rows of one case out of the counts of
    // the next.
    test::ScratchDir here;
    std::vector<PairConfig> pcs;
    for (std::size_t i = 0; i < c.pairs.size(); ++i)
      pcs.push_back(pair("p" + std::to_string(i), here.path("p" + std::to_string(i)), "/r", c.pairs[i].paused));
    auto opts = options();
    opts.data_dir = here.path("state");
    auto made = make(config(pcs), opts);
    auto& e = made.engine;
    e.signed_out = c.signed_out;
    e.online = c.online;
    e.config.paused = c.paused;
    // The busy flag lives in the status cell, not in the engine. The callback returns whether it
    // changed anything: exchange hands back the old value, so false to true gives true and true to
    // true gives false.
    e.status_tx.modify([&](Status& s) { return std::exchange(s.busy, c.busy) != c.busy; });
    // All rows go to "p0", which is why only the first pair's counts are checked at the end.
    for (int i = 0; i < c.conflicts; ++i) add_conflict(e, "p0", "c" + std::to_string(i), "conf" + std::to_string(i));
    for (int i = 0; i < c.problems; ++i) add_problem(e, "p0", "bad" + std::to_string(i), "not allowed");
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      auto& p = e.pairs[i];
      p.hold = c.pairs[i].hold;
      // A new pair starts with scopes marked, which reads as Waiting. They are cleared unless the
      // case wants pending work.
      if (!c.pairs[i].pending) p.scopes.clear();
      if (c.pairs[i].main) e.main_pass = p.config.id;
      if (c.pairs[i].side) e.side_pass = p.config.id;
    }
    const Status s = e.status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.detail, c.detail);
    // The sizes must agree before the loop below indexes both lists with the same counter.
    ASSERT_EQ(s.pairs.size(), c.pair_states.size());
    for (std::size_t i = 0; i < s.pairs.size(); ++i) EXPECT_EQ(s.pairs[i].state, c.pair_states[i]) << "pair " << i;
    EXPECT_EQ(s.busy, c.busy);
    EXPECT_EQ(s.online, c.online);
    EXPECT_EQ(s.signed_out, c.signed_out);
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_EQ(s.conflicts.size(), static_cast<std::size_t>(c.conflicts));
    if (!s.pairs.empty()) {
      EXPECT_EQ(s.pairs[0].conflicts, static_cast<std::uint64_t>(c.conflicts));
      EXPECT_EQ(s.pairs[0].problems, static_cast<std::uint64_t>(c.problems));
    }
  }
}

// Two pairs, a deletions hold, conflicts and problems from real rows and 60 activity entries,
// written as "status.json" and compared with the file the window and other readers expect.
TEST_F(EngineStatus, StatusFileMatchesTheGoldenFile) {
  // Fixed ids and paths, not scratch folders, keep the written text the same on every run.
  auto a = pair("a1b2c3d4e5f60718", "/srv/sync/Docs", "/Docs");
  auto b = pair("b1b2c3d4e5f60718", "/srv/sync/Photos", "/Photos", true);
  b.mode = Mode::Backup;
  auto made = make(config({a, b}));
  auto& e = made.engine;
  e.online = true;
  e.pairs[0].hold = Hold::deletes(25);
  // The times are constants for the same reason; the activity entries take theirs from the
  // hand-moved clock.
  e.pairs[0].last_sync = 1'700'000'100'000;
  for (auto& p : e.pairs) p.scopes.clear();
  // The quotes here and the backslash in the problem's path below make the golden file cover JSON
  // escaping.
  add_conflict(e, a.id, "Reports/q3 \"final\".docx", "c-100");
  add_conflict(e, b.id, "2024/IMG_0001.jpg", "c-101");
  add_problem(e, a.id, "notes\\draft.txt", "the name isn't allowed on the server");
  add_problem(e, b.id, "2024/clip.mov", "still being written");
  const char* kinds[] = {"up", "down", "move", "info", "error"};
  for (int i = 0; i < 60; ++i) {
    clock->advance(std::chrono::milliseconds(1500));
    // The remainders mix the fields: entry 7 belongs to "b", names file7.txt and is a "move",
    // while entry 9 has an empty path because 9 divides by 3.
    e.log(i % 2 == 0 ? a.id : b.id, i % 3 == 0 ? "" : "file" + std::to_string(i) + ".txt", kinds[i % 5],
          "Entry " + std::to_string(i));
  }
  e.last_sync = 1'700'000'200'000;
  e.uploads = 3;
  e.downloads = 2;
  e.copies = 1;
  e.publish();

  const auto file = data_dir() / "status.json";
  const std::string text = read_file(file);
  const auto golden = std::filesystem::path(__FILE__).parent_path() / "golden" / "status.json";
  // With the variable set, this run's text replaces the golden file. The temporary stream closes
  // at the end of the statement, so the comparison below reads the complete new text.
  if (std::getenv("VESK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(golden));
  EXPECT_NE(text.back(), '\n');
  struct ::stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "status.json.tmp"));

  const Status shown = made.handle.status.get();
  // The list is capped at 50 with the newest first: of entries 0 to 59, 59 leads, 10 comes last
  // and the ten oldest are gone.
  EXPECT_EQ(shown.activity.size(), 50u);
  EXPECT_EQ(shown.activity.front().text, "Entry 59");
  EXPECT_EQ(shown.activity.back().text, "Entry 10");
  EXPECT_EQ(shown.to_pretty_text(), text);
}

TEST_F(EngineStatus, CompactTextOfAnEmptyStatus) {
  Status s;
  s.state = StatusState::Idle;
  // Comparing the whole text pins the order of the keys as well, and that a sync time never set is
  // written as null, not left out.
  EXPECT_EQ(s.to_compact_text(),
            R"({"state":"idle","detail":"","online":false,"signedOut":false,"paused":false,"pairs":[],)"
            R"("conflicts":[],"problems":[],"lastSync":null,"activity":[],"uploads":0,"downloads":0,"copies":0,)"
            R"("busy":false})");
  EXPECT_EQ(Hold::deletes(120).to_json().dump(), R"({"kind":"deletes","count":120})");
  EXPECT_EQ(Hold::remote_missing().to_json().dump(), R"({"kind":"remoteMissing"})");
  EXPECT_EQ(Hold::deletes(7).debug_text(), "Deletes { count: 7 }");
  EXPECT_EQ(Hold::local_missing().debug_text(), "LocalMissing");
  // Every number differs, so two swapped fields would show in the text.
  Progress p{"a", ProgressPhase::Folders, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(p.to_json().dump(),
            R"({"pair":"a","phase":"folders","done":1,"total":2,"bytesDone":3,"bytesTotal":4,"bytesMoving":5,)"
            R"("uploads":6,"downloads":7,"startedAt":8})");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ((Transfer{"a", "x/y", true, 5, 9}.to_json().dump()),
            R"({"pair":"a","rel":"x/y","upload":true,"done":5,"total":9})");
}

TEST_F(EngineStatus, UnwritableStateFolderStillUpdatesTheCell) {
  auto made = make(config());
  auto& e = made.engine;
  e.online = true;
  // A folder in the temporary file's place: writing fails even for root.
  std::filesystem::create_directory(data_dir() / "status.json.tmp");
  const auto before = e.status_tx.version();
  e.publish();
  // The cell moves on by exactly one version although the file could not be written, so readers of
  // the handle don't depend on the disk.
  EXPECT_EQ(e.status_tx.version(), before + 1);
  EXPECT_EQ(made.handle.status.get().state, StatusState::Idle);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "status.json"));
  EXPECT_TRUE(e.activity.empty()) << "nothing is logged";
}

TEST_F(EngineStatus, TheFileIsRewrittenOnlyWhenItsTextChanges) {
  auto made = make(config());
  auto& e = made.engine;
  e.online = true;
  const auto file = data_dir() / "status.json";
  // Gives 0 when there is no file, which the check after the first publication rules out before
  // inodes are compared.
  auto inode = [&] {
    struct ::stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  e.publish();
  const auto first = inode();
  ASSERT_NE(first, 0u);
  // Each write renames a new file into place, which has another inode than the one it replaces.
  e.publish();
  EXPECT_EQ(inode(), first) << "the same text again";
  const auto before = e.status_tx.version();
  // The counter is part of the text, so raising it is enough to make the next publication write.
  ++e.uploads;
  e.publish();
  EXPECT_NE(inode(), first);
  EXPECT_NE(read_file(file).find("\"uploads\": 1"), std::string::npos);
  EXPECT_EQ(e.status_tx.version(), before + 1);

  // A failed write is tried again at the next publication, even with the same text.
  ::unlink(file.c_str());
  std::filesystem::create_directory(data_dir() / "status.json.tmp");
  // The text has to differ from the last one written, or the publication would skip the write and
  // nothing would fail. The publication after the folder is removed repeats this same text and
  // must still write it.
  ++e.uploads;
  e.publish();
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove(data_dir() / "status.json.tmp");
  e.publish();
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(EngineStatus, ReadOnlyStateFolder) {
  // Root ignores the permission bits, so the write would succeed and the check on the missing file
  // would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto made = make(config());
  // The folder can still be listed and entered, but no file can be created in it.
  ASSERT_EQ(::chmod(data_dir().c_str(), 0500), 0);
  made.engine.publish();
  ::chmod(data_dir().c_str(), 0700);
  // The engine was never set online here, so Offline is the state it publishes.
  EXPECT_EQ(made.handle.status.get().state, StatusState::Offline);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "status.json"));
}

// A link in the temporary file's place is not written through: the file at its end stays.
TEST_F(EngineStatus, ALinkAtTheTemporaryFileIsNotWrittenThrough) {
  auto made = make(config());
  const auto outside = dir.write("outside.txt", "mine");
  std::filesystem::create_symlink(outside, data_dir() / "status.json.tmp");
  // The write must report failure instead of following the link, and the file outside keeps its
  // content.
  EXPECT_FALSE(engine::write_status_file(data_dir(), "{}"));
  EXPECT_EQ(read_file(outside), "mine");
}

TEST_F(EngineStatus, PathThatIsNotUtf8FailsOnlyTheFile) {
  // The byte 0xFF never occurs in valid UTF-8, so this folder name can't be written as JSON text.
  auto made = make(config({pair("a", dir.path("bad\xff"), "/a")}));
  auto& e = made.engine;
  e.online = true;
  made.engine.pairs[0].scopes.clear();
  // Building the status works; turning it into text is what fails. A path with a replaced
  // character would name another folder, so it gives an error, unlike the free texts in the next
  // test.
  auto text = e.status().to_pretty_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");

  // An earlier file stays as it was; the cell still gets the status.
  ASSERT_TRUE(engine::write_status_file(data_dir(), "{}"));
  e.publish();
  EXPECT_EQ(read_file(data_dir() / "status.json"), "{}");
  EXPECT_EQ(made.handle.status.get().pairs.size(), 1u);
}

TEST_F(EngineStatus, OtherTextsThatAreNotUtf8AreReplaced) {
  Status s;
  s.detail = "bad \xff";
  // "caf\xc3" ends in the middle of a two-byte character; the cut-off byte becomes one U+FFFD, the
  // bytes EF BF BD, just like the stray 0xFF.
  s.activity.push_back({1, "p", "caf\xc3", "error", "x\xff"});
  s.problems.push_back({"p", "a\xfe", "why"});
  EXPECT_NE(s.to_compact_text().value().find("\"detail\":\"bad \xEF\xBF\xBD\""), std::string::npos);
  // The plain writer of any record can't throw on them either.
  EXPECT_NO_THROW(s.to_json().value().dump());
  EXPECT_EQ(s.activity[0].to_json().dump(), "{\"at\":1,\"pair\":\"p\",\"rel\":\"caf\xEF\xBF\xBD\",\"kind\":\"error\","
                                            "\"text\":\"x\xEF\xBF\xBD\"}");
}

TEST_F(EngineStatus, SetBusyPublications) {
  auto made = make(config());
  auto& e = made.engine;
  auto status = made.handle.status;
  auto progress = made.handle.progress;
  auto transfer = made.handle.transfer;

  // Versions are counted from here, so the sums below don't depend on what creating the engine
  // published.
  const auto v0 = e.status_tx.version();
  e.set_busy(true);
  EXPECT_TRUE(status.get().busy);
  EXPECT_EQ(e.status_tx.version(), v0 + 2) << "the flag in place, then a publication";
  e.set_busy(true);
  EXPECT_EQ(e.status_tx.version(), v0 + 2) << "already busy: nothing";
  EXPECT_FALSE(progress.has_changed());

  // Both cells get a value that is then marked as seen, so the readers find them empty later only
  // because the end of the pass cleared them.
  e.progress_tx.replace(Progress{"a"});
  e.transfer_tx.replace(Transfer{"a", "f"});
  progress.mark_seen();
  transfer.mark_seen();
  e.set_busy(false);
  EXPECT_FALSE(status.get().busy);
  // Two more versions, as at the start: one for the flag and one for the publication.
  EXPECT_EQ(e.status_tx.version(), v0 + 4);
  EXPECT_FALSE(progress.take());
  EXPECT_FALSE(transfer.take());

  e.set_busy(false);
  // The flag was already false, so only the publication counts: 4 + 1 = 5.
  EXPECT_EQ(e.status_tx.version(), v0 + 5) << "the end of a pass always publishes";
  EXPECT_TRUE(progress.has_changed()) << "and always clears, waking readers";
  EXPECT_TRUE(transfer.has_changed());
}

TEST_F(EngineStatus, WentOffline) {
  auto made = make(config());
  auto& e = made.engine;
  e.online = true;
  e.info_known = true;
  // A 401 means signed out as well as offline. The context is put in front of the message, which
  // gives the text checked below.
  e.went_offline(Error::http(401, "unauthorized", "the device token is not valid").context("reading changes"));
  EXPECT_FALSE(e.online);
  EXPECT_TRUE(e.signed_out);
  EXPECT_FALSE(e.info_known);
  ASSERT_EQ(e.activity.size(), 1u);
  EXPECT_EQ(e.activity[0].kind, "info");
  // An empty pair marks an entry that concerns the engine as a whole.
  EXPECT_EQ(e.activity[0].pair, "");
  EXPECT_EQ(e.activity[0].text, "Offline: reading changes: the device token is not valid");
  EXPECT_EQ(e.activity[0].at, clock->wall_ms());

  e.went_offline(Error::network("timed out"));
  EXPECT_EQ(e.activity.size(), 1u) << "already offline: no second entry";

  // A second engine with a state folder of its own starts without the sign-out and the entry of
  // the first.
  auto other = make(config(), [&] {
    auto o = options();
    o.data_dir = dir.path("state2");
    return o;
  }());
  other.engine.online = true;
  // A server error other than the 401 takes the engine offline but keeps it signed in.
  other.engine.went_offline(Error::http(500, "internal", "oops"));
  EXPECT_FALSE(other.engine.signed_out);
  EXPECT_FALSE(other.engine.online);
}

}  // namespace
}  // namespace vesk
