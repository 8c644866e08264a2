#include "engine/pool.hpp"

#include <exception>
#include <system_error>

namespace vesk {

namespace {

bool is_ancestor_or_same(std::string_view folder, std::string_view rel) {
  if (folder.empty() || folder == rel) return true;
  return rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/';
}

}  // namespace

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_cv_.notify_all();
  for (auto& worker : workers_) worker.join();
}

// Every reason to wait needs a job in flight, so waiting for the next finished job always ends.
bool Pool::must_wait(const Job& job) const {
  if (in_set_ >= kMaxJobs) return true;
  std::uint64_t bytes = job.counted_bytes();
  if (bytes != 0 && bytes_in_flight_ != 0 && (bytes > kMaxBytes || bytes_in_flight_ > kMaxBytes - bytes))
    return true;
  if (job.as<Job::MultipartUpload>() && multipart_.size() >= kMaxMultipart) return true;
  if (auto* folder = job.as<Job::MakeFolder>()) {
    for (const auto& [index, rel] : folders_)
      if (is_ancestor_or_same(rel, folder->rel)) return true;
  }
  return false;
}

void Pool::start(std::size_t index, Job job, Client client, Runner run) {
  if (std::uint64_t bytes = job.counted_bytes(); bytes != 0) {
    sized_[index] = bytes;
    bytes_in_flight_ += bytes;
  }
  if (job.as<Job::MultipartUpload>()) multipart_.insert(index);
  if (auto* folder = job.as<Job::MakeFolder>()) folders_[index] = folder->rel;

  ++in_set_;
  bool spawn = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Task{index, std::move(job), std::move(client), std::move(run)});
    spawn = queue_.size() > free_;
    wake = take_wake();
  }
  if (wake) work_cv_.notify_one();
  if (!spawn) return;
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // With no worker at all the job would wait for ever: it ends abnormally instead. Otherwise a
    // running worker takes it once it is free.
    if (!workers_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      queue_.pop_back();
    }
    finish(std::unexpected(Abnormal{index, e.what()}));
  }
}

// One sleeping worker at a time is on its way: the pass pays one wake per burst of jobs rather
// than one per job, and a woken worker that takes a job wakes the next while more are queued.
bool Pool::take_wake() {
  if (waking_ || sleeping_ == 0 || queue_.empty()) return false;
  waking_ = true;
  return true;
}

void Pool::work() {
  std::unique_lock lock(mutex_);
  ++free_;
  for (;;) {
    if (queue_.empty()) {
      // Jobs given before the pool closed still run: none is dropped.
      if (closing_) return;
      ++sleeping_;
      work_cv_.wait(lock);
      --sleeping_;
      // Whichever sleeper returns first answers the wake (a spurious return too): the others
      // still asleep can then be woken again.
      waking_ = false;
      continue;
    }
    --free_;
    std::optional<Task> task(std::move(queue_.front()));
    queue_.pop_front();
    const bool wake = take_wake();
    lock.unlock();
    if (wake) work_cv_.notify_one();
    const std::size_t index = task->index;
    std::atomic<std::uint64_t> bytes{0};
    // A job that throws ends abnormally: the pass must hear of it, never wait for it. The worker
    // goes on with the next job.
    std::optional<Finished> done;
    try {
      auto result = task->run(task->job, task->client, bytes);
      done.emplace(Output{index, bytes.load(), std::move(result)});
    } catch (const std::exception& e) {
      done.emplace(std::unexpected(Abnormal{index, e.what()}));
    } catch (...) {
      done.emplace(std::unexpected(Abnormal{index, "unknown exception"}));
    }
    task.reset();
    lock.lock();
    // Free again before the pass hears of the result, so the job it starts next finds this worker.
    ++free_;
    finished_.push_back(std::move(*done));
    finished_cv_.notify_all();
  }
}

void Pool::finish(Finished done) {
  {
    std::lock_guard lock(mutex_);
    finished_.push_back(std::move(done));
  }
  finished_cv_.notify_all();
}

std::optional<Pool::Finished> Pool::next_finished(std::chrono::steady_clock::time_point deadline) {
  if (in_set_ == 0) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (!finished_cv_.wait_until(lock, deadline, [&] { return !finished_.empty(); })) return std::nullopt;
  Finished done = std::move(finished_.front());
  finished_.pop_front();
  lock.unlock();
  --in_set_;
  return done;
}

void Pool::release(std::size_t index) {
  folders_.erase(index);
  multipart_.erase(index);
  if (auto it = sized_.find(index); it != sized_.end()) {
    bytes_in_flight_ -= it->second;
    sized_.erase(it);
  }
}

}  // namespace vesk
