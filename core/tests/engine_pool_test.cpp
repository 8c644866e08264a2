// The transfer pool's limits, seen through a stub runner that holds every job until the test
// lets it go and records what runs at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/pool.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1 << 20;

Client test_client() {
  return Client::create("http://127.0.0.1:9", std::nullopt).value();
}

Job download(std::uint64_t size) {
  Job::Download d;
  d.item_id = "i";
  d.size = size;
  return d;
}
Job simple_upload(std::uint64_t size) {
  Job::SimpleUpload u;
  u.item.spec.size = size;
  return u;
}
Job multipart() {
  Job::MultipartUpload m;
  return m;
}
Job folder(std::string rel) {
  Job::MakeFolder f;
  f.rel = std::move(rel);
  return f;
}
Job compare() {
  return Job::Compare{};
}

bool is_ancestor_or_same(const std::string& a, const std::string& b) {
  return a.empty() || a == b || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

// Holds every job until released and records the most that ran at once.
class Gate {
 public:
  Pool::Runner runner(std::size_t index) {
    return [this, index](const Job& job, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
      enter(index, job);
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return released_.contains(index); });
      }
      leave(index, job);
      return Fetched::InPass{};
    };
  }
  // Waits until n jobs are inside the runner, so that what may run at once does.
  void wait_inside(std::size_t n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return jobs_ == n; })) << jobs_ << " jobs inside, not " << n;
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    released_.insert(index);
    cv_.notify_all();
  }

  std::size_t max_jobs = 0, max_multipart = 0;
  std::uint64_t max_bytes = 0;
  bool folder_beside_ancestor = false;

 private:
  void enter(std::size_t index, const Job& job) {
    std::lock_guard lock(mutex_);
    ++jobs_;
    bytes_ += job.counted_bytes();
    if (job.as<Job::MultipartUpload>()) ++multipart_;
    if (auto* f = job.as<Job::MakeFolder>()) {
      for (const auto& [i, rel] : folders_)
        if (is_ancestor_or_same(rel, f->rel)) folder_beside_ancestor = true;
      folders_[index] = f->rel;
    }
    max_jobs = std::max(max_jobs, jobs_);
    max_bytes = std::max(max_bytes, bytes_);
    max_multipart = std::max(max_multipart, multipart_);
    cv_.notify_all();
  }
  void leave(std::size_t index, const Job& job) {
    std::lock_guard lock(mutex_);
    --jobs_;
    bytes_ -= job.counted_bytes();
    if (job.as<Job::MultipartUpload>()) --multipart_;
    folders_.erase(index);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::size_t> released_;
  std::size_t jobs_ = 0, multipart_ = 0;
  std::uint64_t bytes_ = 0;
  std::map<std::size_t, std::string> folders_;
};

// Plays the pass: each job waits while the pool says so, letting the oldest running job finish.
void run_all(const std::vector<Job>& jobs, Gate& gate) {
  Pool pool;
  auto client = test_client();
  std::vector<std::size_t> running;
  auto take_one = [&] {
    ASSERT_FALSE(running.empty()) << "the pool asks to wait with nothing running";
    gate.wait_inside(running.size());
    gate.release(running.front());
    auto done = pool.next_finished(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(done.has_value()) << "no job finished within 30 s";
    ASSERT_TRUE(done->has_value());
    pool.release((*done)->index);
    std::erase(running, (*done)->index);
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    while (pool.must_wait(jobs[i])) {
      take_one();
      if (::testing::Test::HasFatalFailure()) return;
    }
    pool.start(i, jobs[i], client, gate.runner(i));
    running.push_back(i);
  }
  while (!pool.empty()) {
    take_one();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(pool.bytes_in_flight(), 0u);
  EXPECT_TRUE(pool.sized().empty());
}

TEST(PoolLimits, SeenThroughCounters) {
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    std::size_t max_jobs;
    std::uint64_t max_bytes;
    std::size_t max_multipart;
  };
  std::vector<Job> compares(40, compare());
  std::vector<Job> empties(40, download(0));
  std::vector<Case> cases = {
      {"40 comparisons: 32 at once", compares, 32, 0, 0},
      {"downloads of size 0 never wait for bytes", empties, 32, 0, 0},
      {"three 16 MiB downloads: exactly 32 MiB runs",
       {download(16 * kMiB), download(16 * kMiB), download(16 * kMiB)},
       2,
       32 * kMiB,
       0},
      {"a job above the limit runs alone",
       {download(1), simple_upload(40 * kMiB), download(1)},
       1,
       40 * kMiB,
       0},
      {"uploads and downloads share the bytes",
       {simple_upload(20 * kMiB), download(12 * kMiB), download(1)},
       2,
       32 * kMiB,
       0},
      {"two multipart uploads at once",
       {multipart(), multipart(), multipart(), multipart(), compare()},
       3,
       0,
       2},
  };
  for (const auto& c : cases) {
    Gate gate;
    run_all(c.jobs, gate);
    EXPECT_EQ(gate.max_jobs, c.max_jobs) << c.name;
    EXPECT_EQ(gate.max_bytes, c.max_bytes) << c.name;
    EXPECT_EQ(gate.max_multipart, c.max_multipart) << c.name;
  }
}

TEST(PoolLimits, FoldersNeverBesideTheirAncestors) {
  Gate gate;
  run_all({folder("a"), folder("a/b"), folder("ab"), folder("b"), folder("a/b/c"), folder("a/d"), folder("x"),
           folder("x/y"), folder("x/y"), folder("x/y/z")},
          gate);
  EXPECT_FALSE(gate.folder_beside_ancestor);
  EXPECT_GE(gate.max_jobs, 3u);  // a, ab and b run side by side
}

// The answers of must_wait with some jobs held in flight.
TEST(PoolLimits, MustWaitTable) {
  struct Case {
    const char* name;
    std::vector<Job> in_flight;
    Job next;
    bool waits;
  };
  std::vector<Case> cases = {
      {"a/b while a is made", {folder("a")}, folder("a/b"), true},
      {"ab while a is made", {folder("a")}, folder("ab"), false},
      {"b while a is made", {folder("a")}, folder("b"), false},
      {"a while a/b is made", {folder("a/b")}, folder("a"), false},
      {"the same folder twice", {folder("a")}, folder("a"), true},
      {"anything while the root is made", {folder("")}, folder("z"), true},
      {"a third multipart", {multipart(), multipart()}, multipart(), true},
      {"a comparison beside two multipart", {multipart(), multipart()}, compare(), false},
      {"a 1-byte download beside 32 MiB", {download(32 * kMiB)}, download(1), true},
      {"a 0-byte download beside 32 MiB", {download(32 * kMiB)}, download(0), false},
      {"a big download with nothing in flight", {compare()}, download(64 * kMiB), false},
      {"a multipart upload counts no bytes", {download(32 * kMiB)}, multipart(), false},
  };
  auto client = test_client();
  for (auto& c : cases) {
    Gate gate;
    {
      Pool pool;
      for (std::size_t i = 0; i < c.in_flight.size(); ++i)
        pool.start(i, c.in_flight[i], client, gate.runner(i));
      EXPECT_EQ(pool.must_wait(c.next), c.waits) << c.name;
      for (std::size_t i = 0; i < c.in_flight.size(); ++i) gate.release(i);
      while (pool.next_finished(std::chrono::steady_clock::now() + 30s)) {
      }
    }
  }
}

// A side pass's pool has threads of its own: a main pass's full pool holds nothing of it back.
TEST(PoolJobs, PoolsNeverWaitForEachOther) {
  Gate gate;
  auto client = test_client();
  Pool main_pool;
  for (std::size_t i = 0; i < Pool::kMaxJobs; ++i) main_pool.start(i, compare(), client, gate.runner(i));
  gate.wait_inside(Pool::kMaxJobs);
  EXPECT_TRUE(main_pool.must_wait(compare()));
  {
    Pool side;
    EXPECT_FALSE(side.must_wait(compare()));
    side.start(100, compare(), client, gate.runner(100));
    gate.release(100);
    auto done = side.next_finished(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->index, 100u);
  }
  for (std::size_t i = 0; i < Pool::kMaxJobs; ++i) gate.release(i);
  while (main_pool.next_finished(std::chrono::steady_clock::now() + 30s)) {
  }
  EXPECT_TRUE(main_pool.empty());
}

TEST(PoolJobs, ResultsAndAbnormalEnds) {
  Pool pool;
  auto client = test_client();
  std::atomic<bool> go{false};
  pool.start(7, compare(), client,
             [&](const Job&, const Client&, std::atomic<std::uint64_t>& bytes) -> Result<Fetched> {
               bytes += 42;
               return Fetched::NotReady{"later", true};
             });
  auto first = pool.next_finished(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->index, 7u);
  EXPECT_EQ((*first)->bytes, 42u);
  ASSERT_TRUE((*first)->result.has_value());
  EXPECT_EQ((*first)->result->as<Fetched::NotReady>()->reason, "later");

  // A job that throws ends abnormally; its records stay until the joiner drops them.
  pool.start(3, download(5), client,
             [](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
               throw std::runtime_error("disk on fire");
             });
  auto thrown = pool.next_finished(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(thrown.has_value());
  ASSERT_FALSE(thrown->has_value());
  EXPECT_EQ(thrown->error().index, 3u);
  EXPECT_EQ(thrown->error().what, "disk on fire");
  EXPECT_EQ(pool.bytes_in_flight(), 5u);
  pool.release(3);
  EXPECT_EQ(pool.bytes_in_flight(), 0u);

  // An empty pool answers at once; a held job lets the deadline pass.
  EXPECT_FALSE(pool.next_finished(std::chrono::steady_clock::time_point::max()).has_value());
  pool.start(1, compare(), client,
             [&](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
               while (!go) std::this_thread::yield();
               return Fetched::InPass{};
             });
  EXPECT_FALSE(pool.next_finished(std::chrono::steady_clock::now()).has_value());
  EXPECT_EQ(pool.size(), 1u);
  go = true;
  EXPECT_TRUE(pool.next_finished(std::chrono::steady_clock::now() + 30s).has_value());
  EXPECT_TRUE(pool.empty());
}

// The kernel's id of the calling thread: unlike std::thread::id it isn't handed to the next
// thread as soon as one ends.
pid_t kernel_tid() {
  return ::gettid();
}

// Jobs given one after another reuse the workers that are free: a small tree of files is not a
// thread started and joined per file.
TEST(PoolJobs, FreeWorkersTakeTheNextJobs) {
  Pool pool;
  auto client = test_client();
  std::mutex mutex;
  std::set<pid_t> threads;
  auto note = [&](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
    std::lock_guard lock(mutex);
    threads.insert(kernel_tid());
    return Fetched::InPass{};
  };
  for (std::size_t i = 0; i < 100; ++i) {
    pool.start(i, compare(), client, note);
    auto done = pool.next_finished(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->index, i);
    pool.release(i);
  }
  EXPECT_EQ(threads.size(), 1u);
}

// Whatever happens to single jobs, every job started is reported exactly once: jobs that throw
// end abnormally and their worker goes on; jobs still queued or running when the pool goes away
// run to their end first.
TEST(PoolJobs, EveryJobIsReportedOnceWhateverItsEnd) {
  auto client = test_client();
  std::atomic<std::size_t> ran{0};
  auto job = [&](std::size_t i) {
    return [&ran, i](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
      ++ran;
      if (i % 3 == 0) throw std::runtime_error("job " + std::to_string(i));
      if (i % 3 == 1) throw 42;
      return Fetched::InPass{};
    };
  };
  std::map<std::size_t, int> seen;
  {
    Pool pool;
    std::size_t next = 0;
    constexpr std::size_t kJobs = 200;
    while (seen.size() < kJobs) {
      while (next < kJobs && !pool.must_wait(compare())) {
        pool.start(next, compare(), client, job(next));
        ++next;
      }
      auto done = pool.next_finished(std::chrono::steady_clock::now() + 30s);
      ASSERT_TRUE(done.has_value()) << "a job was lost: " << seen.size() << " of " << kJobs << " reported";
      const std::size_t index = done->has_value() ? (*done)->index : done->error().index;
      ++seen[index];
      if (index % 3 == 0) {
        ASSERT_FALSE(done->has_value());
        EXPECT_EQ(done->error().what, "job " + std::to_string(index));
      } else if (index % 3 == 1) {
        ASSERT_FALSE(done->has_value());
        EXPECT_EQ(done->error().what, "unknown exception");
      } else {
        EXPECT_TRUE(done->has_value());
      }
      pool.release(index);
    }
    EXPECT_TRUE(pool.empty());
    EXPECT_FALSE(pool.next_finished(std::chrono::steady_clock::time_point::max()).has_value());
  }
  for (const auto& [index, times] : seen) EXPECT_EQ(times, 1) << index;

  // Jobs still held when the pool is dropped are run, not dropped: its end waits for them.
  std::atomic<bool> go{false};
  ran = 0;
  std::thread releaser;
  {
    Pool pool;
    for (std::size_t i = 0; i < 40; ++i)
      pool.start(i, compare(), client, [&](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
        while (!go) std::this_thread::yield();
        ++ran;
        return Fetched::InPass{};
      });
    releaser = std::thread([&] { go = true; });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 40u);
}

// A started job never waits for a worker held by another job: jobs that hold on until a stop is
// raised are all running at once (more than the pass ever starts), and all end once it is.
TEST(PoolJobs, HeldJobsAllRunAndAllEndAtTheStop) {
  constexpr std::size_t kJobs = Pool::kMaxJobs + 8;
  Pool pool;
  auto client = test_client();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t entered = 0;
  for (std::size_t i = 0; i < kJobs; ++i)
    pool.start(i, compare(), client, [&, flag](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
      {
        std::lock_guard lock(mutex);
        ++entered;
      }
      cv.notify_all();
      while (!flag->load()) std::this_thread::sleep_for(1ms);
      return fail(Error::interrupted());
    });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered == kJobs; })) << entered << " of " << kJobs << " running";
  }
  flag->store(true);
  for (std::size_t n = 0; n < kJobs; ++n) {
    auto done = pool.next_finished(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(done && done->has_value()) << n << " jobs ended after the stop";
    ASSERT_FALSE((*done)->result.has_value());
    EXPECT_TRUE((*done)->result.error().is(ErrorKind::Interrupted));
    pool.release((*done)->index);
  }
  EXPECT_TRUE(pool.empty());
}

// Workers left asleep by earlier jobs all wake for a burst: jobs that can only end together (each
// waits for the others to be running) all run on the sleeping workers, round after round, and a
// burst given just before the pool goes away still runs in full.
TEST(PoolJobs, SleepingWorkersAllWakeForABurst) {
  constexpr std::size_t kBurst = 6;
  auto client = test_client();
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t inside = 0;
  std::size_t ran = 0;
  // Each job of a round waits until the whole round is running.
  auto together = [&](std::size_t round) {
    return [&, round](const Job&, const Client&, std::atomic<std::uint64_t>&) -> Result<Fetched> {
      std::unique_lock lock(mutex);
      ++inside;
      ++ran;
      cv.notify_all();
      if (!cv.wait_for(lock, 30s, [&] { return inside >= (round + 1) * kBurst; }))
        return fail(Error::other("the burst never ran together"));
      return Fetched::InPass{};
    };
  };
  {
    Pool pool;
    for (std::size_t round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < kBurst; ++i) pool.start(round * kBurst + i, compare(), client, together(round));
      for (std::size_t i = 0; i < kBurst; ++i) {
        auto done = pool.next_finished(std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(done && done->has_value()) << "round " << round;
        ASSERT_TRUE((*done)->result.has_value()) << "round " << round << ": " << (*done)->result.error().display();
        pool.release((*done)->index);
      }
    }
    // Given and dropped at once: the pool's end runs them all first.
    for (std::size_t i = 0; i < kBurst; ++i) pool.start(1000 + i, compare(), client, together(20));
  }
  EXPECT_EQ(ran, 21 * kBurst);
}
}  // namespace
}  // namespace vesk
