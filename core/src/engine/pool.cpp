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
  for (auto& [seq, thread] : threads_)
    if (thread.joinable()) thread.join();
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

  std::uint64_t seq = next_seq_++;
  ++in_set_;
  try {
    threads_.emplace(seq, std::thread([this, seq, index, job = std::move(job), client = std::move(client),
                                       run = std::move(run)]() mutable {
                       std::atomic<std::uint64_t> bytes{0};
                       // A job that throws ends abnormally: the pass must hear of it, never wait for it.
                       try {
                         auto result = run(job, client, bytes);
                         finish(seq, Output{index, bytes.load(), std::move(result)});
                       } catch (const std::exception& e) {
                         finish(seq, std::unexpected(Abnormal{index, e.what()}));
                       } catch (...) {
                         finish(seq, std::unexpected(Abnormal{index, "unknown exception"}));
                       }
                     }));
  } catch (const std::system_error& e) {
    finish(seq, std::unexpected(Abnormal{index, e.what()}));
  }
}

void Pool::finish(std::uint64_t seq, Finished done) {
  {
    std::lock_guard lock(mutex_);
    finished_.emplace_back(seq, std::move(done));
  }
  finished_cv_.notify_all();
}

std::optional<Pool::Finished> Pool::next_finished(std::chrono::steady_clock::time_point deadline) {
  if (in_set_ == 0) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (!finished_cv_.wait_until(lock, deadline, [&] { return !finished_.empty(); })) return std::nullopt;
  auto [seq, done] = std::move(finished_.front());
  finished_.pop_front();
  lock.unlock();
  --in_set_;
  // The thread has handed over its result and is ending.
  if (auto it = threads_.find(seq); it != threads_.end()) {
    if (it->second.joinable()) it->second.join();
    threads_.erase(it);
  }
  return std::move(done);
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
