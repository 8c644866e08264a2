// The pool of transfer jobs of one pass, under the limits of 32 jobs, 32 MiB of counted bytes,
// 2 multipart uploads, and no folder beside its ancestor. Jobs run on the pool's workers: a job
// that finds no idle worker starts one, and workers stay for the pass's later jobs (a thread
// started and joined per small file cost the run loop more than the file's own bookkeeping).
//
// The pass (on the run loop) alone starts jobs, takes finished ones and releases their records;
// workers touch only the job queue and the completion queue. Every pass has its own pool, so a
// side pass never waits for the main pass's workers. The pool's destruction runs every job it
// was given and then ends its workers: the pass takes every job it started before it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "engine/job.hpp"

namespace vesk {

class Pool {
 public:
  static constexpr std::size_t kMaxJobs = 32;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 25;  // 32 MiB
  static constexpr std::size_t kMaxMultipart = 2;

  // What a job's thread ends with: the action's index, the bytes the job added to the shown
  // progress's bytesMoving, and the job's result.
  struct Output {
    std::size_t index = 0;
    std::uint64_t bytes = 0;
    Result<Fetched> result;
  };
  // A job that ended abnormally (it threw, or its thread couldn't start): what went wrong.
  struct Abnormal {
    std::size_t index = 0;
    std::string what;
  };
  using Finished = std::expected<Output, Abnormal>;

  // Runs one job on a worker with the job's own client; adds the bytes it credits to the shown
  // progress to `bytes`.
  using Runner =
      std::function<Result<Fetched>(const Job& job, const Client& client, std::atomic<std::uint64_t>& bytes)>;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Whether the job must wait for a running job to finish before it starts.
  bool must_wait(const Job& job) const;
  // Records the job and hands it to an idle worker, or to a new one when none is idle.
  void start(std::size_t index, Job job, Client client, Runner run);
  // The next finished job, in the order jobs finish. None at once when the pool holds no job,
  // else none when the deadline passes first. Its records stay until `release`.
  std::optional<Finished> next_finished(std::chrono::steady_clock::time_point deadline);
  // Drops the records of a joined job: its folder, its multipart place, its counted bytes.
  void release(std::size_t index);

  // Jobs started and not yet taken by next_finished (finished ones waiting included).
  std::size_t size() const { return in_set_; }
  bool empty() const { return in_set_ == 0; }

  const std::map<std::size_t, std::string>& folders() const { return folders_; }
  const std::set<std::size_t>& multipart() const { return multipart_; }
  const std::map<std::size_t, std::uint64_t>& sized() const { return sized_; }
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }

 private:
  struct Task {
    std::size_t index = 0;
    Job job;
    Client client;
    Runner run;
  };
  void work();
  void finish(Finished done);
  bool take_wake();  // under mutex_

  std::map<std::size_t, std::string> folders_;
  std::set<std::size_t> multipart_;
  std::map<std::size_t, std::uint64_t> sized_;
  std::uint64_t bytes_in_flight_ = 0;
  std::size_t in_set_ = 0;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<Task> queue_;
  std::size_t free_ = 0;      // workers not running a job
  std::size_t sleeping_ = 0;  // workers waiting on work_cv_
  bool waking_ = false;       // a sleeper was woken and hasn't yet looked at the queue
  bool closing_ = false;
  std::condition_variable finished_cv_;
  std::deque<Finished> finished_;
};

}  // namespace vesk
