// The byte counts transfers leave in the Progress and Transfer cells.
#include <gtest/gtest.h>

#include "api/records.hpp"
#include "engine/actions/transfer_progress.hpp"

namespace vesk {
namespace {

struct Cells {
  TransferCell transfer;
  ProgressCell progress;

  // Replaces the whole record, so the given count is the starting level that a finished transfer
  // has to leave behind.
  void show(std::string pair, std::uint64_t moving = 0) {
    Progress p;
    p.pair = std::move(pair);
    p.bytes_moving = moving;
    progress.replace(p);
  }
  // Needs a record in the cell: value() throws when show() was not called first.
  std::uint64_t moving() const { return progress.get().value().bytes_moving; }
};

TEST(DownloadProgress, CountsResumedBytesAndGivesThemBack) {
  Cells c;
  c.show("p1", 7);
  {
    // The inner block matters: the destructor takes back the credited bytes and clears the
    // transfer, and the checks after the brace look at that.
    DownloadProgress d("p1", "a.bin", 30'000'000, c.transfer, c.progress);
    EXPECT_EQ(c.transfer.get(), (Transfer{"p1", "a.bin", false, 0, 30'000'000}));
    auto cb = d.callback();
    cb(10'000'000 + 65'536);  // a part file that already held 10 MB
    EXPECT_EQ(c.transfer.get()->done, 10'065'536u);
    EXPECT_EQ(c.moving(), 7u + 10'065'536u);
    // The callback takes a running total, not a step: after 10'065'536 this call adds only the
    // 65'536 difference, giving 7 + 10'131'072.
    cb(10'131'072);
    EXPECT_EQ(c.moving(), 7u + 10'131'072u);
  }
  EXPECT_FALSE(c.transfer.get());
  EXPECT_EQ(c.moving(), 7u);
}

TEST(DownloadProgress, LeavesAnotherFilesTransferAlone) {
  Cells c;
  c.show("p1");
  {
    DownloadProgress d("p1", "a.bin", 100, c.transfer, c.progress);
    c.transfer.replace(Transfer{"p2", "b.bin", true, 40, 90});  // a multipart upload published since
    // The transfer cell now names another file, so neither this chunk nor the destructor may touch
    // it. The 50 bytes still count, because the progress record shows p1.
    d.callback()(50);
    EXPECT_EQ(c.transfer.get(), (Transfer{"p2", "b.bin", true, 40, 90}));
    EXPECT_EQ(c.moving(), 50u);
  }
  EXPECT_EQ(c.transfer.get(), (Transfer{"p2", "b.bin", true, 40, 90}));
  EXPECT_EQ(c.moving(), 0u);
}

TEST(DownloadProgress, EdgesOfTheProgressCell) {
  struct Case {
    const char* name;
    bool shown;
    bool chunk;
    bool replaced;  // the progress record was replaced while the download ran
  };
  for (const Case& k : {Case{"ends before any chunk", true, false, false}, Case{"no progress shown", false, true, false},
                        Case{"progress replaced meanwhile", true, true, true}}) {
    SCOPED_TRACE(k.name);
    Cells c;
    if (k.shown) c.show("p1", 3);
    {
      DownloadProgress d("p1", "a", 10, c.transfer, c.progress);
      if (k.chunk) d.callback()(8);
      // The chunk raised 3 to 11, then the new record starts at 2. Taking back the 8 credited
      // bytes from 2 must stop at 0, as an unsigned count would otherwise wrap to a huge number.
      if (k.replaced) c.show("p1", 2);
    }
    EXPECT_FALSE(c.transfer.get());
    if (!k.shown) {
      // A chunk must not create a progress record where none was shown.
      EXPECT_FALSE(c.progress.get());
    } else {
      EXPECT_EQ(c.moving(), k.replaced ? 0u : 3u);  // never below 0
    }
  }
}

TEST(JobBytes, CreditOnlyTheShownPairAndCountWhatWasCredited) {
  // Parts 0 and 2 of four are already held, 100 bytes each, so the transfer starts at 200 of 350.
  // Parts 1 (100 bytes) and 3 (the last 50) remain.
  UploadSession session{"u1", 100, 4, {0, 2}};
  for (bool same_pair : {true, false}) {
    SCOPED_TRACE(same_pair ? "its pair shown" : "a side pass's pair shown");
    Cells c;
    c.show(same_pair ? "p1" : "p2");
    auto counter = PartCounter::create("p1", "big", session, 350, c.transfer, c.progress);
    ASSERT_TRUE(counter);
    EXPECT_EQ(c.transfer.get()->done, 200u);
    std::atomic<std::uint64_t> job{0};
    auto cb = engine::count_job_bytes(*counter, job);
    // Unlike the download callback, this one takes the size of each step: 200 + 100 + 50 = 350.
    // With p2 shown the transfer still advances, but neither the job nor the progress record is
    // credited.
    cb(100);
    cb(50);
    EXPECT_EQ(c.transfer.get(), (Transfer{"p1", "big", true, 350, 350}));
    EXPECT_EQ(job.load(), same_pair ? 150u : 0u);
    EXPECT_EQ(c.moving(), same_pair ? 150u : 0u);
    EXPECT_TRUE(engine::clear_transfer(c.transfer, "p1", "big"));
    // The first call emptied the cell, so there is nothing left to clear and the result is false.
    EXPECT_FALSE(engine::clear_transfer(c.transfer, "p1", "big"));
  }
}

TEST(NewProgress, StartsAPhaseFromThePlan) {
  PlanSummary plan{12, 4096, 3, 5};
  Progress p = engine::new_progress("p1", plan, ProgressPhase::Folders, 2, 1'700'000'000'123);
  EXPECT_EQ(p.pair, "p1");
  EXPECT_EQ(p.phase, ProgressPhase::Folders);
  // The total is the phase's own count passed in, not the plan's 12.
  EXPECT_EQ(p.total, 2u);
  EXPECT_EQ(p.done, 0u);
  EXPECT_EQ(p.bytes_total, 4096u);
  EXPECT_EQ(p.bytes_done, 0u);
  EXPECT_EQ(p.bytes_moving, 0u);
  EXPECT_EQ(p.uploads, 3u);
  EXPECT_EQ(p.downloads, 5u);
  EXPECT_EQ(p.started_at, 1'700'000'000'123);
  // A negative start time is stored as 0.
  EXPECT_EQ(engine::new_progress("p1", plan, ProgressPhase::Syncing, 12, -5).started_at, 0);
}

}  // namespace
}  // namespace vesk
