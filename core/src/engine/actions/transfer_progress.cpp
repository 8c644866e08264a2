/*
 * Builds the byte callbacks that transfers report through, and keeps the shown Transfer and the
 * Progress byte count in step with them. Upload callbacks receive the length of one part and pass
 * it to a shared PartCounter. The download callback receives a running total, so it remembers the
 * last one and applies only the difference. Each change to a cell is made inside its modify call,
 * and a DownloadProgress takes its own bytes back out when destroyed.
 */
#include "engine/actions/transfer_progress.hpp"

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

// bytesMoving of any shown progress moves from `previous` to `now`, never below 0.
void move_download_bytes(const ProgressCell& cell, std::uint64_t now, std::uint64_t previous) {
  cell.modify([&](std::optional<Progress>& v) {
    if (!v) return true;
    // Adding before subtracting keeps the unsigned sum from wrapping: with 100 moving, a step from
    // 40 to 70 gives 170 - 40 = 130. If a fresh record holds 0, removing 40 stays at 0.
    std::uint64_t moving = v->bytes_moving + now;
    v->bytes_moving = moving - std::min(moving, previous);
    return true;
  });
}

bool shows(const std::optional<Transfer>& v, std::string_view pair, std::string_view rel, bool upload) {
  return v && v->pair == pair && v->rel == rel && v->upload == upload;
}

}  // namespace

namespace engine {

ByteCallback no_progress() {
  return [](std::uint64_t) {};
}

ByteCallback count_upload_bytes(std::shared_ptr<PartCounter> counter) {
  return [counter = std::move(counter)](std::uint64_t n) { counter->add(n); };
}

ByteCallback count_job_bytes(std::shared_ptr<PartCounter> counter, std::atomic<std::uint64_t>& job_bytes) {
  return [counter = std::move(counter), &job_bytes](std::uint64_t n) {
    // Counts only what add reports as credited, so the join doesn't take out more than went in.
    // job_bytes is held by reference and must outlive the callback.
    if (counter->add(n)) job_bytes.fetch_add(n);
  };
}

bool clear_transfer(const TransferCell& cell, std::string_view pair, std::string_view rel) {
  return cell.modify([&](std::optional<Transfer>& v) {
    if (!v || v->pair != pair || v->rel != rel) return false;
    v.reset();
    return true;
  });
}

Progress new_progress(std::string_view pair, const PlanSummary& plan, ProgressPhase phase, std::uint64_t total,
                      std::int64_t now_ms) {
  Progress p;
  p.pair = std::string(pair);
  p.phase = phase;
  p.total = total;
  p.bytes_total = plan.bytes;
  p.uploads = plan.uploads;
  p.downloads = plan.downloads;
  p.started_at = std::max<std::int64_t>(now_ms, 0);
  return p;
}

}  // namespace engine

DownloadProgress::DownloadProgress(std::string pair, std::string rel, std::uint64_t total, TransferCell transfer_tx,
                                   ProgressCell progress_tx)
    : shared_(std::make_shared<Shared>()) {
  shared_->pair = std::move(pair);
  shared_->rel = std::move(rel);
  shared_->total = total;
  shared_->transfer_tx = std::move(transfer_tx);
  shared_->progress_tx = std::move(progress_tx);
  shared_->transfer_tx.replace(Transfer{shared_->pair, shared_->rel, false, 0, total});
}

DownloadProgress::~DownloadProgress() {
  const Shared& s = *shared_;
  s.transfer_tx.modify([&](std::optional<Transfer>& v) {
    if (!shows(v, s.pair, s.rel, false)) return false;
    v.reset();
    return true;
  });
  // Runs even when the cell shows another transfer, since the bytes were counted regardless.
  move_download_bytes(s.progress_tx, 0, shared_->last.exchange(0));
}

engine::ByteCallback DownloadProgress::callback() {
  return [s = shared_](std::uint64_t n) {
    s->transfer_tx.modify([&](std::optional<Transfer>& v) {
      if (!shows(v, s->pair, s->rel, false)) return false;
      v->done = n;
      return true;
    });
    // Totals of 300 then 500 add 300, then 200.
    move_download_bytes(s->progress_tx, n, s->last.exchange(n));
  };
}

}  // namespace vesk
