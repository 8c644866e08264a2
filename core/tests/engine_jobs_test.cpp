// The pool's jobs and their join: an empty pool, results applied to their own action in the
// order jobs finish, a job that ends abnormally, and a job that hands its action back to the pass.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/actions/jobs.hpp"
#include "support/transfer_fixture.hpp"

namespace vesk::testing {
namespace {

// Runs transfers on pool threads and joins them one at a time on the test's thread, which stands
// in for a pass. An action is dispatched to a job, the job starts under the action's index, and
// the join uses that index to settle the matching entry of the actions and byte counts. Most tests
// take these steps by hand and use stalls on the fake server to decide which job finishes when;
// the last two go through run, which does the whole pass.
struct JobsTest : TransferFixture {
  void SetUp() override {
    TransferFixture::SetUp();
    server.store().mkdirs("/sync");
  }
};

TEST_F(JobsTest, AnEmptyPoolJoinsNothing) {
  Pool pool;
  const std::vector<Action> actions = {download("a", "1")};
  const std::vector<std::uint64_t> bytes = {0};
  Gathered v;
  // With no job to wait for, the join succeeds at once and leaves the listed action alone.
  EXPECT_TRUE(eng().join_next_job(pc(), pool, v, actions, bytes, true));
  EXPECT_TRUE(eng().retries.empty());
  EXPECT_TRUE(eng().activity.empty());
}

TEST_F(JobsTest, AJobThatThrowsStopsThePassUnsettled) {
  Pool pool;
  const std::vector<Action> actions = {download("a", "1")};
  const std::vector<std::uint64_t> bytes = {0};
  Gathered v;
  // Started directly with its own body, which ignores the job's fields and throws. The exception
  // has to cross from the pool's thread to the join and come out as an error.
  pool.start(0, Job{Job::MakeFolder{"a", "/sync", "a", "/sync/a"}}, eng().api,
             [](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
               throw std::runtime_error("out of threads");
             });
  auto r = eng().join_next_job(pc(), pool, v, actions, bytes, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "a transfer stopped unexpectedly: out of threads");
  // No retry and no activity entry: the action is left as it was, neither done nor waiting.
  EXPECT_TRUE(eng().retries.empty());
  EXPECT_TRUE(eng().activity.empty());
}

TEST_F(JobsTest, ResultsGoToTheirOwnActionInTheOrderJobsFinish) {
  Entry slow = put_server("slow.txt", "slow");
  Gathered v = view();
  const std::vector<Action> actions = {download("slow.txt", slow.id), upload("fast.txt")};
  write_local("fast.txt", "fast");
  // Taken again because fast.txt was written after the first view.
  v = view();
  // Both contents are four bytes long; the entries line up with the actions by index.
  const std::vector<std::uint64_t> bytes = {4, 4};
  // Holds back the download, so the job started first finishes last.
  server.inject("GET", "/api/v1/files/content", fake::Fault::stall());

  Pool pool;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Dispatched d = eng().dispatch(pc(), actions[i], v);
    ASSERT_TRUE(d.as<Dispatched::Pooled>());
    eng().start_job(pool, i, std::move(d.as<Dispatched::Pooled>()->job));
  }
  // The upload, index 1, is the one joined, while index 0 is still running and stays in the pool.
  ASSERT_TRUE(eng().join_next_job(pc(), pool, v, actions, bytes, false));
  EXPECT_EQ(last_activity("fast.txt"), "up: Uploaded");
  EXPECT_EQ(last_activity("slow.txt"), "");
  EXPECT_EQ(pool.size(), 1u);

  // Released before the download reaches the server, the stall would hold it for its full minute.
  eventually([&] { return server.requests_to("/api/v1/files/content").size() == 1; }, "the stalled download");
  server.release_stalls();
  ASSERT_TRUE(eng().join_next_job(pc(), pool, v, actions, bytes, false));
  // A released stall fails the download. That only makes its own action wait: the join itself
  // still succeeds, and no partial file appears under the final name.
  EXPECT_EQ(last_activity("slow.txt"), "info: Waiting: stalled");
  EXPECT_FALSE(exists_local("slow.txt"));
  EXPECT_TRUE(pool.empty());
  // The failed job's bytes must be given back too, not just those of finished transfers.
  EXPECT_EQ(pool.bytes_in_flight(), 0u);
}

// A main pass past its side-pass time still joins its job when it finishes.
TEST_F(JobsTest, WaitingPastTheSidePassTimeStillJoins) {
  Entry e = put_server("late.txt", "late");
  Gathered v = view();
  const std::vector<Action> actions = {download("late.txt", e.id)};
  const std::vector<std::uint64_t> bytes = {4};
  server.inject("GET", "/api/v1/files/content", fake::Fault::stall());
  Pool pool;
  Dispatched d = eng().dispatch(pc(), actions[0], v);
  ASSERT_TRUE(d.as<Dispatched::Pooled>());
  eng().start_job(pool, 0, std::move(d.as<Dispatched::Pooled>()->job));
  // No real pass is running, so the test sets the pass's identity and start time itself, then
  // moves the clock three seconds past that start.
  eng().main_pass = pc().id;
  eng().pass_started = eng().timings.now();
  clock->advance(std::chrono::seconds(3));
  eventually([&] { return server.requests_to("/api/v1/files/content").size() == 1; }, "the stalled download");
  // Released from another thread, so that the stall can end while await_job is already blocking
  // this one.
  std::thread release([&] { server.release_stalls(); });
  EXPECT_TRUE(eng().await_job(pc(), pool, v, actions, bytes));
  release.join();
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(last_activity("late.txt"), "info: Waiting: stalled");
}

TEST_F(JobsTest, ARefusedSingleRequestIsCarriedOutInThePass) {
  write_local("h.txt", "hand me back");
  Gathered v = view();
  // The fault answers the pooled job's single request. The job then hands the action back, and the
  // pass uploads the file in parts, which is why each path below sees exactly one request.
  server.inject("PUT", "/api/v1/uploads/simple", fake::Fault::error(412, "precondition_failed", "changed"));
  ASSERT_TRUE(run({upload("h.txt")}, v));
  EXPECT_EQ(last_activity("h.txt"), "up: Uploaded");
  EXPECT_EQ(server.requests_to("/api/v1/uploads/simple").size(), 1u);
  EXPECT_EQ(server.requests_to("/api/v1/uploads").size(), 1u);  // the pass's multipart upload
  auto e = server.store().stat("/sync/h.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(server.store().content(e->id), "hand me back");
}

TEST_F(JobsTest, PooledRefusalsWaitAndWake) {
  struct Case {
    const char* name;
    int status;
    const char* reason;
    bool wakes;
  };
  // For 409 and 422 the server's own message becomes the reason; for 404 a fixed text replaces it.
  const Case cases[] = {
      {"409", 409, "the name is taken", true},
      {"422", 422, "the name is taken", true},
      {"404", 404, "the folder is missing on the server", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, so the activity read below can't come from an earlier one.
    const std::string rel = "w" + std::to_string(n++) + ".txt";
    write_local(rel, "x");
    server.inject("PUT", "/api/v1/uploads/simple", fake::Fault::error(c.status, "refused", "the name is taken"));
    // Cleared each time, since a flag left set by the previous case would hide a missing wake.
    eng().wake = false;
    // The pass succeeds although the upload was refused, because waiting settles the action.
    ASSERT_TRUE(run({upload(rel)}, view()));
    EXPECT_EQ(last_activity(rel), std::string("info: Waiting: ") + c.reason);
    EXPECT_EQ(eng().wake, c.wakes);
  }
}

}  // namespace
}  // namespace vesk::testing
