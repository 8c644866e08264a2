// The randomized run's own machinery on small hand-made rounds: what its checks must report, the
// engine's legitimate in-between states they must not take for a lost change, and the quiet its
// settle may not take for the end of the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "random_checks.hpp"
#include "random_child.hpp"
#include "random_world.hpp"

namespace vesk::e2e {
namespace {

constexpr const char* kMine = "vesk-e2e this computer's file\n";
constexpr const char* kTheirs = "vesk-e2e another device's file\n";
constexpr const char* kStray = "vesk-e2e another device's newer file\n";

// The world of one pair, its configuration written, as a round of the run starts it.
struct OnePair {
  Harness h;
  RandomPair pair;
  World world;
  OnePair(std::string id, std::string remote, FirstSync first, Mode mode)
      : h({{id, remote, first, mode}}), pair{id, remote, mode}, world(1, configured(h), {pair}, h.scratch("sentinel")) {}
  static Harness& configured(Harness& h) {
    h.prepare_config();
    return h;
  }
};

// How many of the checks' reports start with `kind`, and every report, for the message.
std::pair<std::ptrdiff_t, std::string> reports_of(const std::vector<std::string>& failures, std::string_view kind) {
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  return {std::count_if(failures.begin(), failures.end(), [&](const std::string& f) { return f.starts_with(kind); }),
          all};
}

// One round of pair p0: this computer moved `from` into another folder as `to` while another
// device renamed the server's item at `middle` (the move's middle place: the new folder, the old
// name) away to `renamed`. Both sides end with `to` (this computer's content) and `renamed`
// (another device's). When the round ended, the server showed `shown` at and under `middle`.
struct MiddleCase {
  const char* what;
  std::string from, to, middle, renamed;
  std::vector<std::pair<std::string, std::optional<std::string>>> shown;  // rel -> content, none: a folder
  bool two_steps;  // the run recorded the move as one the engine makes in two steps
  std::string owed;  // the rel the intent check reports, empty for none
};

TEST(E2eRandomChecks, IntentAtTheMiddlePlaceOfAMoveHere) {
  const std::vector<MiddleCase> cases = {
      {"this computer's file between the move's two steps", "f.log", "sub/d1/Note.txt", "sub/d1/f.log",
       "sub/d1/data.bin", {{"sub/d1/f.log", kMine}}, true, ""},
      {"this computer's folder between the move's two steps", "a", "sub/d1/c", "sub/d1/a", "sub/d1/b",
       {{"sub/d1/a", std::nullopt}, {"sub/d1/a/x.txt", kMine}}, true, ""},
      {"another device's file at the middle place, gone since", "f.log", "sub/d1/Note.txt", "sub/d1/f.log",
       "sub/d1/data.bin", {{"sub/d1/f.log", kStray}}, true, "sub/d1/f.log"},
      {"this computer's file where no move of two steps goes", "f.log", "sub/d1/Note.txt", "sub/d1/f.log",
       "sub/d1/data.bin", {{"sub/d1/f.log", kMine}}, false, "sub/d1/f.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnePair one("p0", "/P0", FirstSync::Merge, Mode::TwoWay);
    auto& [h, pair, world] = one;

    // Both sides as the engine left them: this computer's item at the move's end, another
    // device's at its rename's end.
    const bool folder = c.shown.size() > 1;
    const std::string mine_at = folder ? c.to + "/x.txt" : c.to;
    h.write_local("p0", mine_at, kMine);
    h.write_local("p0", c.renamed, kTheirs);
    h.server_write("/P0/" + mine_at, kMine);
    h.server_write("/P0/" + c.renamed, kTheirs);

    auto& touched = world.touched();
    touched.local["p0"].push_back({lower(c.from), lower(c.to)});
    touched.server["p0"].push_back({lower(c.middle), lower(c.renamed)});
    if (c.two_steps) touched.midway["p0"].emplace_back(c.middle, c.to);

    RoundEnd end;
    end.local["p0"] = world.local_snapshot(pair);
    Snapshot& server = end.server["p0"];
    server["sub"] = SnapItem{true, {}};
    server["sub/d1"] = SnapItem{true, {}};
    server[c.renamed] = SnapItem{false, kTheirs};
    for (const auto& [rel, content] : c.shown) server[rel] = content ? SnapItem{false, *content} : SnapItem{true, {}};

    const auto failures = check_intent(world, {}, end);
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    if (c.owed.empty()) {
      EXPECT_TRUE(failures.empty()) << all;
    } else {
      EXPECT_TRUE(std::any_of(failures.begin(), failures.end(),
                              [&](const std::string& f) { return f.starts_with("intent: p0:" + c.owed + ","); }))
          << all;
    }
  }
}

// A backup pair's synced file, which this computer then deletes. Another device deletes the
// server's file by the id it found it under, after the engine may have renamed it (a case-only
// rename made here): the content went there by that deletion, wherever the file stood by then.
// A file that leaves the server by no other device's hand is still reported.
TEST(E2eRandomChecks, ServerDeletionOfAFileTheEngineJustRenamed) {
  struct Case {
    const char* what;
    bool renamed;        // the engine renamed Note.txt to note.txt before the deletion
    bool other_device;   // another device's deletion, as the run makes it
    bool lost;           // "lost on the server" is owed
  };
  const std::vector<Case> cases = {
      {"deleted where another device found it", false, true, false},
      {"deleted after the engine renamed it", true, true, false},
      {"gone from the server by no other device's hand", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnePair one("p1", "/B", FirstSync::ComputerWins, Mode::Backup);
    auto& [h, pair, world] = one;
    auto& store = h.server().store();
    h.server_write("/B/Note.txt", kMine);
    world.look();

    const auto seen = store.stat("/B/Note.txt");
    ASSERT_TRUE(seen);
    if (c.renamed) {
      ASSERT_TRUE(store.rename(seen->id, "note.txt"));
    }
    if (c.other_device) {
      ASSERT_TRUE(world.remove_server(*seen));
    } else {
      ASSERT_TRUE(store.remove(seen->id));
    }
    world.places().deleted_here.insert(kMine);

    const auto failures = check_places(world, h, {}, CheckPlaces{h.scratch("trash"), h.scratch("sentinel"), {}});
    const auto [reported, all] = reports_of(failures, "lost on the server: ");
    EXPECT_EQ(reported != 0, c.lost) << all;
  }
}

// Another device writes over a server path the run found a file at. What went is the version the
// store replaced, not what stood there when the run looked: the engine may have moved the file
// away or put something else there since. A file that then leaves the server by no device's hand
// is still reported.
TEST(E2eRandomChecks, ServerOverwriteCountsWhatTheWriteReplaced) {
  struct Case {
    const char* what;
    std::string first;      // the run's first file, another device's too
    std::string renamed;    // the engine renamed it to this before the write, when not empty
    std::string written;    // the path the run writes over
    bool writes;            // the write lands
    bool first_lost;        // the first file then leaves the server by no device's hand
  };
  const std::vector<Case> cases = {
      {"a file written over where it stands", "Note.txt", "", "Note.txt", true, false},
      {"a folder where the file would go", "d1/a.txt", "", "d1", false, true},
      {"a file the engine renamed before the write", "Note.txt", "note.txt", "Note.txt", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnePair one("p0", "/P0", FirstSync::Merge, Mode::TwoWay);
    auto& [h, pair, world] = one;
    auto& store = h.server().store();
    ASSERT_TRUE(world.overwrite_server(pair, c.first, 1'700'000'000'000));
    const auto first = store.stat("/P0/" + c.first);
    ASSERT_TRUE(first);
    if (!c.renamed.empty()) {
      ASSERT_TRUE(store.rename(first->id, c.renamed));
    }

    EXPECT_EQ(world.overwrite_server(pair, c.written, 1'700'000'001'000), c.writes);
    if (c.first_lost) {
      ASSERT_TRUE(store.remove(first->id));
    }

    const auto failures = check_trees(world, h, {}, CheckPlaces{h.scratch("trash"), h.scratch("sentinel"), {}});
    const auto [lost, all] = reports_of(failures, "lost: ");
    EXPECT_EQ(lost, c.first_lost ? 1 : 0) << all;
  }
}

// A synced file kept here through a problem (its server item turned into a folder) after another
// device deleted its version there. Another device then puts a new file at its path, which the
// engine downloads over it in place, and a later step removes: nothing was lost here. Without a
// new file at its path, the engine had no reason to remove it but the trash folder.
TEST(E2eRandomChecks, SyncedFileReplacedByANewServerFileAtItsPath) {
  struct Case {
    const char* what;
    bool new_file_there;  // another device put a file at its path
    bool lost;            // "lost here" is owed
  };
  const std::vector<Case> cases = {
      {"a new server file at its path, downloaded over it", true, false},
      {"no new server file at its path", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnePair one("p0", "/P0", FirstSync::Merge, Mode::TwoWay);
    auto& [h, pair, world] = one;
    auto& store = h.server().store();
    h.server_write("/P0/d2/c.md", kTheirs);
    h.write_local("p0", "d2/c.md", kTheirs);
    world.look();

    const auto seen = store.stat("/P0/d2/c.md");
    ASSERT_TRUE(seen);
    ASSERT_TRUE(world.remove_server(*seen));
    if (c.new_file_there) {
      ASSERT_TRUE(world.overwrite_server(pair, "d2/c.md", 1'700'000'000'000));
    }
    // Replaced in place by the download, then gone with its folder.
    h.remove_local("p0", "d2");

    const auto failures = check_places(world, h, {}, CheckPlaces{h.scratch("trash"), h.scratch("sentinel"), {}});
    const auto [reported, all] = reports_of(failures, "lost here: ");
    EXPECT_EQ(reported != 0, c.lost) << all;
  }
}

TEST(E2eRandomChecks, QuietBesideAnItemPutOffShowsItsRetryNear) {
  Harness h({{"p0", "/P0", FirstSync::Merge, Mode::TwoWay}});
  const AgentConfig config = h.prepare_config();
  std::filesystem::create_directories(h.scratch("state"));
  std::filesystem::create_directories(h.scratch("trace"));
  ASSERT_TRUE(config.save(h.scratch("state")));
  ChildEngine child({h.scratch("state"), h.scratch("trash"), h.scratch("trace"), h.token()});
  child.start();
  const auto progress = [&] { return h.server().last_seq(); };
  ASSERT_TRUE(child.wait_idle(progress).ok);

  // Folder creations refused long enough that the folder made here backs off to the cap between
  // its tries, as in a burst of 503 answers.
  constexpr std::size_t kRefused = 9;
  h.server().inject_matching("POST", "/api/v1/files/mkdir", fake::Fault::error(503, "unavailable", "try later"),
                             static_cast<int>(kRefused));
  h.mkdir_local("p0", "w72");
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (h.server().requests_to("/api/v1/files/mkdir").size() < kRefused) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the folder's tries never came; " << child.last_status();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The server answers again. Until the folder is there, every quiet of the loop shows the retry
  // that brings it near: the settle goes on waiting then.
  for (;;) {
    const auto idle = child.wait_idle(progress);
    ASSERT_TRUE(idle.ok) << idle.why;
    if (h.server().store().stat("/P0/w72")) break;
    ASSERT_TRUE(idle.retry_near()) << "quiet with the folder still to make, the next deadline "
                                   << idle.next_due_ms << " ms away; " << idle.status;
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the folder's retry never came; " << idle.status;
  }
  EXPECT_FALSE(child.stop(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vesk::e2e
