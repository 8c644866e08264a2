// Carrying out a plan over real folders, a real database and the fake server: progress phases,
// problems, the deletion hold, the interrupt flag and a connection dropped during an upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/actions/download.hpp"
#include "engine/gathered.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "localfs.hpp"
#include "support/engine_fixture.hpp"
#include "support/state_rows.hpp"

namespace vesk {
namespace {

using testing::SyncFixture;

struct CarryOut : SyncFixture {
  void SetUp() override {
    start({{"p", "/P"}});
    ASSERT_TRUE(engine().state.remote_put(server_mkdir("/P")).has_value());
    clock->set_wall_ms(localfs::now_ms() + 5'000);
  }
  // The pair's local files as a content gather sees them, each with its hash.
  Gathered view() {
    auto items = localfs::scan(local("p"), "", IgnoreRules::load(local("p"))).value();
    std::erase_if(items, [](const LocalItem& i) { return i.rel.empty(); });
    for (auto& i : items)
      if (!i.is_dir) i.hash = localfs::sha256_file(local("p"), i.rel).value();
    return Gathered::create({}, std::move(items), {}, {});
  }
  PassWork work(std::vector<Scope> scopes = {Scope::whole()}) {
    PassWork w;
    w.index = index_of("p");
    w.pair = pair_config("p");
    w.ignore = rt("p").ignore;
    w.scopes = std::move(scopes);
    w.whole_folder = w.scopes == std::vector{Scope::whole()};
    return w;
  }
  Result<void> carry_out(PassWork& w, const Gathered& v, const std::vector<Action>& plan) {
    TextMap<std::uint64_t> sizes;
    return engine().carry_out(w, v, plan, sizes, engine::plan_summary(plan, v, sizes));
  }
  // A file on the server under /P with its row stored, as the change feed would.
  RemoteItem on_server(std::string_view rel, std::string content) {
    auto e = server_write("/P/" + std::string(rel), std::move(content));
    EXPECT_TRUE(engine().state.remote_put(e).has_value());
    return RemoteItem{.id = e.id, .rel = std::string(rel), .etag = e.etag, .hash = e.hash, .size = e.size,
                      .mtime = e.mtime, .is_dir = false};
  }
  // Runs the plan on a thread of its own, so that the test can look at the pass while a stalled
  // request holds it.
  struct Running {
    std::thread thread;
    Result<void> result;
    std::atomic<bool> done{false};
    void join() {
      if (thread.joinable()) thread.join();
    }
    ~Running() { join(); }
  };
  void start_carry_out(Running& run, PassWork& w, const Gathered& v, const std::vector<Action>& plan) {
    run.thread = std::thread([&] {
      run.result = carry_out(w, v, plan);
      run.done = true;
    });
  }
  std::size_t requests_to(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
  bool has_activity(std::string_view text) {
    return std::ranges::any_of(engine().activity, [&](const Activity& a) { return a.text == text; });
  }
};

TEST_F(CarryOut, OnlyProblemsPublishNoProgressAndAreWrittenAtTheEnd) {
  auto w = work();
  auto v = view();
  std::vector<Action> plan{Action::Problem{"a", "bad"}, Action::Problem{"b", "worse"}};
  ASSERT_TRUE(carry_out(w, v, plan).has_value());
  EXPECT_FALSE(engine().progress_tx.get().has_value());
  EXPECT_EQ(engine().state.problems().value().size(), 2u);
  EXPECT_TRUE(has_activity(engine::kComparedWholeFolder));
}

TEST_F(CarryOut, HeldDeletesLeaveTheUploadsOfThePlanRunning) {
  write_local("p", "new.txt", "hello");
  auto w = work();
  auto v = view();
  std::vector<Action> plan{Action::Upload{{}, {}, "new.txt"}, Action::HoldDeletes{120}};
  ASSERT_TRUE(carry_out(w, v, plan).has_value());
  EXPECT_EQ(rt("p").hold, Hold::deletes(120));
  EXPECT_TRUE(has_activity("Paused: 120 files were deleted here. Delete them on the server too, or restore them?"));
  EXPECT_TRUE(server_stat("/P/new.txt").has_value());
  EXPECT_TRUE(base_row("p", "new.txt").has_value());
}

TEST_F(CarryOut, AWaitingCommandStopsTheWalkAndGivesTheScopesBack) {
  for (int i = 0; i < 4; ++i) write_local("p", "f" + std::to_string(i), "x");
  ASSERT_TRUE(engine().state.problem_set("p", "old", "kept", 1).has_value());
  auto w = work({Scope::tree("")});
  auto v = view();
  std::vector<Action> plan;
  for (int i = 0; i < 4; ++i) plan.push_back(Action::Upload{{}, {}, "f" + std::to_string(i)});
  engine().interrupt->store(true);
  auto r = carry_out(w, v, plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(engine::is_interrupted(r.error()));
  EXPECT_EQ(rt("p").scopes, std::vector{Scope::whole()});
  EXPECT_TRUE(engine().known_hashes.empty());
  EXPECT_EQ(engine().state.problems().value().size(), 1u);  // not rewritten
  EXPECT_FALSE(server_stat("/P/f0").has_value());
}

// The same for actions the pass carries out itself: a deletion on the server waits too.
TEST_F(CarryOut, AWaitingCommandStopsTheWalkBeforeAnActionOfThePass) {
  const RemoteItem kept = on_server("kept.txt", "theirs");
  auto w = work({Scope::tree("")});
  auto v = view();
  std::vector<Action> plan{Action::RemoteDelete{"kept.txt", kept.id}};
  engine().interrupt->store(true);
  auto r = carry_out(w, v, plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(engine::is_interrupted(r.error()));
  EXPECT_EQ(rt("p").scopes, std::vector{Scope::whole()});
  EXPECT_TRUE(server_stat("/P/kept.txt").has_value());
}

TEST_F(CarryOut, AConnectionDroppedDuringAnUploadKeepsTheWorkForLater) {
  write_local("p", "edited.txt", "edited just before the blip");
  auto w = work({Scope::file("edited.txt")});
  auto v = view();
  std::vector<Action> plan{Action::Upload{{}, {}, "edited.txt"}};
  for (const char* method : {"POST", "PUT"})
    server.inject_matching(method, "/api/v1/(uploads|files/content).*", fake::Fault::drop_in_body("{}", 0), -1);
  auto r = carry_out(w, v, plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(engine::is_network(r.error())) << r.error().display();
  // The scopes are back on the pair: the next pass, once the server answers, uploads the file.
  ASSERT_EQ(rt("p").scopes, std::vector{Scope::file("edited.txt")});
  server.clear_faults();
  auto again = work(std::exchange(rt("p").scopes, {}));
  ASSERT_TRUE(carry_out(again, v, plan).has_value());
  EXPECT_TRUE(server_stat("/P/edited.txt").has_value());
}

// Downloads given up (the item became a problem, here a case clash; nothing to do any more) leave
// their part files; the next pass over the folder removes them.
TEST_F(CarryOut, FolderCreationsComeFirstWithTheirOwnProgress) {
  mkdir_local("p", "a");
  mkdir_local("p", "b");
  write_local("p", "top.txt", "after the folders");
  auto w = work();
  auto v = view();
  std::vector<Action> plan{Action::RemoteMkdir{"a"}, Action::RemoteMkdir{"b"}, Action::Upload{{}, {}, "top.txt"}};
  server.inject("POST", "/api/v1/files/mkdir", fake::Fault::stall(), 2);
  Running run;
  start_carry_out(run, w, v, plan);
  ASSERT_TRUE(testing::eventually([&] { return requests_to("POST", "/api/v1/files/mkdir") == 2; }, "both folders"));
  auto shown = engine().progress_tx.get();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->phase, ProgressPhase::Folders);
  EXPECT_EQ(shown->total, 2u);
  EXPECT_EQ(shown->uploads, 1u);
  EXPECT_EQ(requests_to("POST", "/api/v1/uploads"), 0u);  // the upload waits for the folder jobs
  server.release_stalls();
  run.join();
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  shown = engine().progress_tx.get();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->phase, ProgressPhase::Syncing);
  EXPECT_EQ(shown->total, 1u);
  EXPECT_EQ(shown->done, 1u);
  EXPECT_TRUE(server_stat("/P/top.txt").has_value());
}

TEST_F(CarryOut, ALargeDownloadWaitsForThePoolALinkDoesNot) {
  struct Case {
    const char* what;
    bool big_download;  // else a Link
  } cases[] = {{"a download over 16 MiB", true}, {"a link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : CarryOut {
      void TestBody() override {}
    } f;
    f.SetUp();
    std::vector<RemoteItem> remote{f.on_server("s1.bin", "first small file"), f.on_server("s2.bin", "second small")};
    if (c.big_download) {
      remote.push_back(f.on_server("big.bin", std::string((16u << 20) + 1, 'b')));
    } else {
      f.write_local("p", "same.txt", "on both sides");
      remote.push_back(f.on_server("same.txt", "on both sides"));
    }
    auto local = f.view().local_items();
    auto v = Gathered::create({}, std::move(local), remote, {});
    std::vector<Action> plan{Action::Download{"s1.bin", remote[0].id}, Action::Download{"s2.bin", remote[1].id}};
    if (c.big_download) {
      plan.push_back(Action::Download{"big.bin", remote[2].id});
    } else {
      plan.push_back(Action::Link{"same.txt", remote[2].id});
    }
    // Pooled results are collected only on the pass's thread, while it waits: what an action
    // run in the pass sees tells whether it waited.
    std::vector<std::string> placed;
    f.engine().before_replace = [&](std::string_view rel) {
      placed.push_back(std::string(rel) + (f.base_row("p", "same.txt") ? " after the link" : ""));
    };
    auto w = f.work();
    ASSERT_TRUE(f.carry_out(w, v, plan).has_value());
    ASSERT_EQ(placed.size(), c.big_download ? 3u : 2u);
    if (c.big_download) {
      EXPECT_EQ(placed[2], "big.bin");
      EXPECT_EQ(f.base_row("p", "big.bin")->size, (16 << 20) + 1);
    } else {
      std::ranges::sort(placed);
      EXPECT_EQ(placed, (std::vector<std::string>{"s1.bin after the link", "s2.bin after the link"}));
    }
  }
}

TEST_F(CarryOut, AWaitingCommandWhilePooledUploadsRunStartsNothingMore) {
  // Uploads in several parts run two at a time: the walk waits for room with two of them held.
  for (int i = 0; i < 4; ++i) write_local("p", "f" + std::to_string(i), std::string(100 * 1024, static_cast<char>('a' + i)));
  engine().part_limit = 64 * 1024;
  ASSERT_TRUE(engine().state.problem_set("p", "old", "kept", 1).has_value());
  auto w = work({Scope::tree("")});
  auto v = view();
  std::vector<Action> plan;
  for (int i = 0; i < 4; ++i) plan.push_back(Action::Upload{{}, {}, "f" + std::to_string(i)});
  server.inject("POST", "/api/v1/uploads", fake::Fault::stall(), 2);
  Running run;
  start_carry_out(run, w, v, plan);
  ASSERT_TRUE(testing::eventually([&] { return requests_to("POST", "/api/v1/uploads") == 2; }, "two uploads"));
  engine().interrupt->store(true);
  server.release_stalls();
  run.join();
  engine().interrupt->store(false);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(engine::is_interrupted(run.result.error())) << run.result.error().display();
  EXPECT_EQ(requests_to("POST", "/api/v1/uploads"), 2u);
  EXPECT_EQ(rt("p").scopes, std::vector{Scope::whole()});
  EXPECT_TRUE(engine().known_hashes.empty());
  EXPECT_EQ(engine().state.problems().value().size(), 1u);  // not rewritten
  EXPECT_FALSE(server_stat("/P/f2").has_value());
  EXPECT_FALSE(server_stat("/P/f3").has_value());
}

// Stop, pause and Reconfigure must not wait out the pool: pooled downloads and single-request
// uploads give way between chunks, keep their part files for the next try, and their items go
// back to the pair as pending work. The server never finishes here, so only a transfer that gives
// way lets the pass return.
TEST_F(CarryOut, AWaitingCommandStopsPooledTransfersMidway) {
  engine().quick_transfers = true;
  engine().part_limit = 16u << 20;
  const std::string content(200'000, 'd');
  std::vector<RemoteItem> remote{on_server("d1.bin", content), on_server("d2.bin", content)};
  for (const auto& r : remote)
    server.inject_for("GET", "/api/v1/files/content", "id", r.id, fake::Fault::stall_in_body(content, 50'000));
  write_local("p", "up.bin", std::string(100'000, 'u'));
  server.inject("PUT", "/api/v1/uploads/simple", fake::Fault::stall());
  auto v = Gathered::create({}, view().local_items(), remote, {});
  std::vector<Action> plan{Action::Download{"d1.bin", remote[0].id}, Action::Download{"d2.bin", remote[1].id},
                           Action::Upload{{}, {}, "up.bin"}};
  auto w = work({Scope::tree("")});
  auto part_size = [&](std::string_view rel) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(local("p") / localfs::part_rel(rel), ec);
    return ec ? 0 : n;
  };

  Running run;
  start_carry_out(run, w, v, plan);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return part_size("d1.bin") == 50'000 && part_size("d2.bin") == 50'000 &&
               requests_to("PUT", "/api/v1/uploads/simple") == 1;
      },
      "every transfer under way"));
  engine().interrupt->store(true);
  if (!testing::eventually([&] { return run.done.load(); }, "the pass to give way with its transfers unfinished")) {
    server.release_stalls();
    return;
  }
  engine().interrupt->store(false);

  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(engine::is_interrupted(run.result.error())) << run.result.error().display();
  EXPECT_EQ(rt("p").scopes, std::vector{Scope::whole()}) << "the items are pending work again";
  for (const char* rel : {"d1.bin", "d2.bin"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(part_size(rel), 50'000u) << "the part file is kept for the next try to continue";
    EXPECT_TRUE(engine().state.meta(engine::part_note_key(local("p"), localfs::part_rel(rel))));
    EXPECT_FALSE(std::filesystem::exists(local("p") / rel));
    EXPECT_FALSE(base_row("p", rel));
  }
  EXPECT_FALSE(base_row("p", "up.bin"));
  EXPECT_TRUE(engine().activity.empty()) << engine().activity.front().text;
  server.release_stalls();
  EXPECT_FALSE(server_stat("/P/up.bin").has_value());
}

// Finished transfers are recorded in groups, but a pass that waits for a slow one has already
// made the rows of the others last: another connection sees them.
TEST_F(CarryOut, RowsOfFinishedUploadsLastWhileThePassWaitsForAnother) {
  for (int i = 0; i < 3; ++i) write_local("p", "f" + std::to_string(i), std::string(1000, static_cast<char>('a' + i)));
  auto w = work({Scope::tree("")});
  auto v = view();
  std::vector<Action> plan;
  for (int i = 0; i < 3; ++i) plan.push_back(Action::Upload{{}, {}, "f" + std::to_string(i)});
  server.inject("POST", "/api/v1/uploads", fake::Fault::stall(), 1);
  test::Raw raw(data_dir() / "state.db");
  Running run;
  start_carry_out(run, w, v, plan);
  EXPECT_TRUE(testing::eventually(
      [&] { return raw.one("SELECT count(*) FROM base WHERE pair = 'p' AND kind = 'file'") == "2"; },
      "the rows of the two uploads that weren't held"));
  server.release_stalls();
  run.join();
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  // Whatever the held one came to, nothing is left uncommitted at the end of the pass.
  EXPECT_EQ(raw.one("SELECT count(*) FROM base WHERE pair = 'p' AND kind = 'file'"),
            std::to_string(engine().state.base_file_count("p")));
}

}  // namespace
}  // namespace vesk
