/*
 * Turns the outcomes of actions into log entries, retry records and progress counts. settle hands
 * interruptions and network errors back to its caller, sends other failures through failed and
 * unready items to later_in, and drops the item's record on any other outcome. later_in sets when
 * an item is due, after a given delay or by a growing backoff, and due_retries and earliest_retry
 * read those times back.
 */
#include "engine/activity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "engine/progress.hpp"
#include "localfs.hpp"
#include "planner.hpp"
#include "util/log.hpp"

namespace vesk {

void Engine::log(std::string_view pair, std::string_view rel, std::string_view kind, std::string_view text) {
  VESK_LOG(Info, kEngineLogTarget, "{} pair={} rel={} kind={}", text, pair, rel, kind);
  activity.push_front(Activity{timings.wall_ms(), std::string(pair), std::string(rel), std::string(kind),
                               std::string(text)});
  while (activity.size() > engine::kActivityLimit) activity.pop_back();
}

void Engine::failed(std::string_view pair, std::string_view rel, const Error& error) {
  const std::string text = error.display();
  log(pair, rel, engine::kError, text);
  if (text == localfs::kStillBeingWritten) {
    later_in(pair, rel, text, still_written_delay(pair, rel));
  } else {
    later_in(pair, rel, text);
  }
}

std::chrono::milliseconds Engine::still_written_delay(std::string_view pair, std::string_view rel) const {
  const PairRt* p = find_pair(pair);
  struct ::stat st {};
  if (p == nullptr || ::lstat((p->config.local_path / std::string(rel)).c_str(), &st) != 0) return timings.busy_retry;
  // The file is sent once it has been quiet for the upload's quiet time: look again just then,
  // not a whole re-look later.
  const std::int64_t age = timings.wall_ms() - localfs::mtime_ms(st);
  // With a quiet time of 5000 ms and a file changed 3200 ms ago, 1800 ms are left and the wait is
  // 1801 ms, or busy_retry if that is shorter.
  const std::int64_t left = timings.upload_quiet.count() - age;
  // A negative age means a modification time ahead of the wall clock, which can't tell how long
  // the file has been quiet.
  if (age < 0 || left <= 0) return timings.busy_retry;
  return std::min(timings.busy_retry, std::chrono::milliseconds(left + 1));
}

void Engine::later_in(std::string_view pair, std::string_view rel, std::string_view reason,
                      std::optional<std::chrono::milliseconds> delay) {
  const auto now = timings.now();
  // An existing record keeps its attempt count, so repeated trouble with one item lengthens its
  // backoff.
  auto [it, fresh] = retries.try_emplace(RetryKey{std::string(pair), std::string(rel)}, Retry{now, now, 0, true});
  Retry& r = it->second;
  const std::uint32_t n = r.attempts;
  r.attempts = n + 1;
  r.scheduled = true;
  if (delay) {
    r.at = now + *delay;
    return;
  }
  // With n = 3 and a limit of at least 3, the wait is 8 times retry_base, unless retry_cap is
  // lower.
  const unsigned doublings = std::min<std::uint32_t>(n, timings.retry_max_doublings);
  r.at = now + std::min(timings.retry_base * (std::int64_t{1} << doublings), timings.retry_cap);
  // Logs attempts 1, 5, 10, 15 and so on; waits with a given delay returned above without an
  // entry.
  if (r.attempts == 1 || r.attempts % 5 == 0) log(pair, rel, engine::kInfo, "Waiting: " + std::string(reason));
}

Result<void> Engine::settle(std::string_view pair, const Action& action, Outcome outcome, std::uint64_t bytes) {
  const std::string rel(action.rel());
  if (auto* f = std::get_if<Outcome::Failed>(&outcome.value)) {
    // Leaves before the retry record and the progress count change, so the item isn't charged with
    // an attempt.
    if (engine::is_interrupted(f->error) || engine::is_network(f->error)) return fail(std::move(f->error));
    failed(pair, rel, f->error);
  } else if (auto* n = std::get_if<Outcome::NotReady>(&outcome.value)) {
    if (n->reason == localfs::kStillBeingWritten) {
      later_in(pair, rel, n->reason, still_written_delay(pair, rel));
    } else {
      later_in(pair, rel, n->reason);
    }
  } else {
    retries.erase(RetryKey{std::string(pair), rel});
  }
  engine::count_item_progress(progress_tx, pair, 1, bytes);
  return {};
}

namespace engine {

std::vector<RetryKey> due_retries(const RetryTable& retries, Clock::Instant now) {
  std::vector<RetryKey> out;
  // Due records stay in the table until settle erases them or later_in moves their time.
  for (const auto& [key, r] : retries)
    if (r.at <= now) out.push_back(key);
  return out;
}

std::optional<Clock::Instant> earliest_retry(const RetryTable& retries) {
  std::optional<Clock::Instant> best;
  for (const auto& [key, r] : retries)
    if (!best || r.at < *best) best = r.at;
  return best;
}

}  // namespace engine
}  // namespace vesk
