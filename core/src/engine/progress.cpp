#include "engine/progress.hpp"

#include <set>

#include "api/transfers.hpp"
#include "engine/engine.hpp"

namespace vesk {

namespace {
// A side pass's progress takes the display over only when it is worth showing.
constexpr std::uint64_t kSideTakeoverAbove = 4;
}  // namespace

void Engine::set_progress(std::optional<Progress> progress) {
  if (!side_pass) {
    progress_tx.replace(std::move(progress));
    return;
  }
  if (!progress) return;
  const bool shown_is_side =
      progress_tx.read([&](const std::optional<Progress>& v) { return v && v->pair == *side_pass; });
  if (progress->total <= kSideTakeoverAbove && !shown_is_side) return;
  std::lock_guard lock(saved_progress->mutex);
  // The first save of a side pass wins: later ones would save the side pass's own progress.
  if (!saved_progress->value) saved_progress->value = progress_tx.get();
  progress_tx.replace(std::move(progress));
}

std::optional<Progress> Engine::main_progress() const {
  std::lock_guard lock(saved_progress->mutex);
  if (saved_progress->value) return *saved_progress->value;
  return progress_tx.get();
}

void Engine::give_back_progress() {
  side_pass.reset();
  std::optional<std::optional<Progress>> saved;
  {
    std::lock_guard lock(saved_progress->mutex);
    saved = std::exchange(saved_progress->value, std::nullopt);
  }
  if (saved) progress_tx.replace(std::move(*saved));
}

Result<std::shared_ptr<PartCounter>> PartCounter::create(std::string pair, std::string_view rel,
                                                         const UploadSession& session, std::uint64_t size,
                                                         TransferCell transfer_tx, ProgressCell progress_tx) {
  // A checked session has a sane part size and only part numbers inside the file, so nothing
  // below can wrap; a part the server lists twice still holds its bytes once.
  VESK_TRY(api::check_session(session, size));
  const std::set<std::uint64_t> parts(session.received_parts.begin(), session.received_parts.end());
  std::uint64_t done = 0;
  for (auto n : parts) done += api::part_span(session, size, n).length;
  auto counter = std::make_shared<PartCounter>(std::move(pair), std::string(rel), size, done, std::move(transfer_tx),
                                               std::move(progress_tx));
  counter->publish();
  return counter;
}

PartCounter::PartCounter(std::string pair, std::string rel, std::uint64_t total, std::uint64_t done,
                         TransferCell transfer_tx, ProgressCell progress_tx)
    : pair_(std::move(pair)),
      rel_(std::move(rel)),
      transfer_tx_(std::move(transfer_tx)),
      progress_tx_(std::move(progress_tx)),
      total_(total),
      done_(done) {}

bool PartCounter::add(std::uint64_t n) {
  done_.fetch_add(n);
  const bool moved = engine::add_moving_bytes(progress_tx_, pair_, n);
  if (moved) moving_.fetch_add(n);
  publish();
  return moved;
}

void PartCounter::publish() const {
  // `done` is read under the cell's lock, so concurrent senders replace the value in the order of
  // their reads and the shown count never goes back.
  transfer_tx_.modify([&](std::optional<Transfer>& v) {
    v = Transfer{pair_, rel_, true, done_.load(), total_};
    return true;
  });
}

void PartCounter::finish() {
  const std::uint64_t m = moving_.exchange(0);
  if (m != 0) engine::take_moving_bytes(progress_tx_, pair_, m);
  transfer_tx_.modify([&](std::optional<Transfer>& v) {
    if (!v || v->pair != pair_ || v->rel != rel_) return false;
    v.reset();
    return true;
  });
}

namespace engine {

bool count_item_progress(const ProgressCell& cell, std::string_view pair, std::uint64_t items, std::uint64_t bytes) {
  return cell.modify([&](std::optional<Progress>& v) {
    if (!v || v->pair != pair) return false;
    v->done += items;
    v->bytes_done += bytes;
    return true;
  });
}

bool add_moving_bytes(const ProgressCell& cell, std::string_view pair, std::uint64_t bytes) {
  return cell.modify([&](std::optional<Progress>& v) {
    if (!v || v->pair != pair) return false;
    v->bytes_moving += bytes;
    return true;
  });
}

bool take_moving_bytes(const ProgressCell& cell, std::string_view pair, std::uint64_t bytes) {
  return cell.modify([&](std::optional<Progress>& v) {
    if (!v || v->pair != pair) return false;
    v->bytes_moving -= std::min(v->bytes_moving, bytes);
    return true;
  });
}

}  // namespace engine
}  // namespace vesk
