// Progress and transfer reporting: the counting operations that advance the shown Progress, the
// byte counter of a multipart upload, and the counters of a plan. The Progress and Transfer cells
// are written from the run loop and from pool jobs; every write happens under the cell's lock,
// and a conditional update wakes readers only when it changed the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "../engine.hpp"
#include "util/error.hpp"
#include "util/watch_cell.hpp"

namespace vesk {

using ProgressCell = WatchCell<std::optional<Progress>>;
using TransferCell = WatchCell<std::optional<Transfer>>;

// Four counters of a list of actions.
struct PlanSummary {
  std::uint64_t actions = 0;
  std::uint64_t bytes = 0;
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  bool operator==(const PlanSummary&) const = default;
};

// The byte counter of one multipart upload, shared by its concurrent part senders.
class PartCounter {
 public:
  // Starts the counter from a session that fits the file (api::check_session; otherwise its
  // error): `done` counts the bytes of the parts the server already holds, each part once.
  // Publishes the first Transfer.
  static Result<std::shared_ptr<PartCounter>> create(std::string pair, std::string_view rel,
                                                     const UploadSession& session, std::uint64_t size,
                                                     TransferCell transfer_tx, ProgressCell progress_tx);

  // n more bytes reached the server: counted in `done`, and in the shown progress's bytesMoving
  // when that progress is this pair's. Gives true when they went into bytesMoving.
  bool add(std::uint64_t n);
  // Replaces the Transfer cell's value with this upload's.
  void publish() const;
  // At the end of the upload: takes what this run added back out of bytesMoving (when the shown
  // progress is still this pair's), and clears the Transfer cell if it still shows this upload.
  void finish();

  const std::string& pair() const { return pair_; }
  const std::string& rel() const { return rel_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t done() const { return done_.load(); }
  std::uint64_t moving() const { return moving_.load(); }

  PartCounter(std::string pair, std::string rel, std::uint64_t total, std::uint64_t done, TransferCell transfer_tx,
              ProgressCell progress_tx);

 private:
  std::string pair_;
  std::string rel_;
  TransferCell transfer_tx_;
  ProgressCell progress_tx_;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> moving_{0};
};

namespace engine {

// Adds finished items and bytes to the shown progress when it is this pair's; true when it did.
bool count_item_progress(const ProgressCell& cell, std::string_view pair, std::uint64_t items,
                         std::uint64_t bytes);
// Adds bytes still moving to the shown progress, or takes them out (stopping at 0), when it is
// this pair's; true when it did.
bool add_moving_bytes(const ProgressCell& cell, std::string_view pair, std::uint64_t bytes);
bool take_moving_bytes(const ProgressCell& cell, std::string_view pair, std::uint64_t bytes);

}  // namespace engine
}  // namespace vesk
