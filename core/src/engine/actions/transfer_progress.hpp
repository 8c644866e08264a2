// How transfers move the byte counts of the Progress and Transfer cells: the byte callbacks
// handed to downloads and multipart uploads, the record of an in-pass download, and the Progress
// records a pass starts its phases with.
//
// Callbacks run on the thread that moves the bytes (the pass's, or a pool job's); every cell
// update takes the cell's lock for one change. bytesMoving never goes below 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/progress.hpp"

namespace vesk {

namespace engine {

// Told a byte count: a part's length (uploads) or the part file's length so far (downloads).
using ByteCallback = std::function<void(std::uint64_t)>;

// Ignores its argument: pooled and comparison downloads show no bytes while they run.
ByteCallback no_progress();
// A multipart upload in the pass: each accepted part goes into the counter.
ByteCallback count_upload_bytes(std::shared_ptr<PartCounter> counter);
// A multipart upload in a pool job: as above, and what went into bytesMoving is added to the job's
// byte counter, which the join takes back out.
ByteCallback count_job_bytes(std::shared_ptr<PartCounter> counter, std::atomic<std::uint64_t>& job_bytes);

// Clears the Transfer cell when it still shows this file; true when it did.
bool clear_transfer(const TransferCell& cell, std::string_view pair, std::string_view rel);

// The first Progress record of a phase of a pass.
Progress new_progress(std::string_view pair, const PlanSummary& plan, ProgressPhase phase, std::uint64_t total,
                      std::int64_t now_ms);

}  // namespace engine

// The Transfer of one download carried out in the pass, from just before its request to its end.
// The byte callback sets the file's done and moves bytesMoving by what arrived since its last
// call (resumed bytes included in the first). A pooled multipart upload may publish beside it, so
// the download writes its done and clears the cell only while the cell shows this download.
class DownloadProgress {
 public:
  DownloadProgress(std::string pair, std::string rel, std::uint64_t total, TransferCell transfer_tx,
                   ProgressCell progress_tx);
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;
  // Ends the transfer: the cell cleared (when it shows this download), its bytes out of bytesMoving.
  ~DownloadProgress();

  // `engine::count_download_bytes`: valid while this record lives.
  engine::ByteCallback callback();

 private:
  struct Shared {
    std::string pair;
    std::string rel;
    std::uint64_t total = 0;
    TransferCell transfer_tx;
    ProgressCell progress_tx;
    std::atomic<std::uint64_t> last{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vesk
