// The activity log and the retry table. The log is what the engine did and what went wrong,
// newest first, shown to the user and mirrored into the application log; the retry table
// remembers items that can't be handled yet or failed, and when to look at each again. Both live
// in the Engine and run on the run loop without locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

namespace vesk::engine {

inline constexpr std::size_t kActivityLimit = 200;

// Kinds of activity entries.
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kUp = "up";
inline constexpr std::string_view kDown = "down";
inline constexpr std::string_view kMove = "move";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kTrash = "trash";
inline constexpr std::string_view kConflict = "conflict";

// The keys of every record due at `now` (at <= now), in the table's order.
std::vector<RetryKey> due_retries(const RetryTable& retries, Clock::Instant now);

// The earliest `at` of the table, or none when it is empty.
std::optional<Clock::Instant> earliest_retry(const RetryTable& retries);

}  // namespace vesk::engine
