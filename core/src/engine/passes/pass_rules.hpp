// The rules of a sync pass that need no engine: the deletion limit, the price of a side pass
// against what the main pass has left, which in-pass actions wait for an empty pool, and when a
// changed file is still being written. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../engine.hpp"
#include "engine/progress.hpp"
#include "engine/timings.hpp"
#include "localfs.hpp"
#include "planner.hpp"

namespace vesk::engine {

// Each action of a side pass counts as this many bytes on top of its own.
inline constexpr std::uint64_t kActionPrice = std::uint64_t{1} << 18;  // 256 KiB
// Side passes worth this much or less always run.
inline constexpr std::uint64_t kSidePassAllowance = std::uint64_t{1} << 31;  // 2 GiB
inline constexpr std::uint32_t kMoveIterations = 10;
// A move that failed fewer times than this stops its pass; from then on content goes first.
inline constexpr std::uint32_t kMoveStopsPassBelow = 3;
inline constexpr std::string_view kLotsToSync = "Lots to sync here: it starts once the folder syncing now is done";
inline constexpr std::string_view kComparedWholeFolder = "Compared the whole folder";

// a × b and a + b, stopping at the largest value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The most synced files a plan may delete on the server: no limit once the user chose to delete,
// else half the pair's synced files, never below the floor. A negative count reads as 0. Files
// deleted on the server lately count as synced still and use up the limit: a deletion split over
// passes is held as a whole.
std::uint64_t delete_limit(bool apply_deletes, std::int64_t base_files, std::uint64_t floor,
                           std::uint64_t deleted_lately = 0);

// What a side pass's plan costs, and what the main pass has still to do, in bytes.
std::uint64_t side_pass_cost(const PlanSummary& summary);
std::uint64_t main_rest(const Progress& main);
// True when a side pass of this cost must leave its work to a main pass of its own.
bool side_pass_gives_back(std::uint64_t cost, const std::optional<Progress>& main);

// Whether an action run inside the pass waits until the pass's pool holds no job.
bool waits_for_empty_pool(ActionKind kind);

std::uint64_t folder_count(std::span<const Action> plan);

// The text of a deletion hold.
std::string held_deletes_text(std::uint64_t count);

// For a changed file: how long to wait before looking again when it is still being written,
// none when it can be read now. `now` and `mtime` in ms; a time in the future is never busy.
std::optional<std::chrono::milliseconds> busy_wait(std::int64_t now, std::int64_t mtime, bool waited_long,
                                                   const Timings& timings);

// Removes the pair's retries that a pass's scopes cover and that nothing put off again.
void drop_settled_retries(RetryTable& retries, std::string_view pair, std::span<const Scope> scopes);

// A server item can't come here while an item the scan leaves out (an ignored one, a link) holds
// its place: trying would only wait for ever behind it.
inline constexpr std::string_view kPlaceTakenHere =
    "this name is taken here by an item that isn't synced (ignored, a link or a special file)";

// An item or folder here that can't be read: it is left as it is on both sides until it can.
inline constexpr std::string_view kCantReadHere = "can't be read here";
std::string cant_read_text(int err);

// Drops the deletions of items that hold a place that couldn't be read: deleting one would take
// along what can't be seen.
void keep_unread_whole(std::vector<Action>& plan, std::span<const std::string> unread);

// Turns each download or folder creation whose place here `taken` says is held by such an item
// into a problem of that place, and drops the ones below it.
void keep_off_taken_places(std::vector<Action>& plan, const std::function<bool(std::string_view rel)>& taken);

// The names a scan left out, as problems of their folders.
std::vector<std::pair<std::string, std::string>> left_out_problems(std::span<const localfs::LeftOut> left_out);

}  // namespace vesk::engine
