// Comparisons and conflicts (the Engine's members for them live with the Engine): the fetch of
// the server's content hash, which the pool's Compare job runs away from the engine, and the
// texts and values of the conflict flow.
#pragma once

#include <filesystem>
#include <string_view>

#include "api/client.hpp"
#include "engine/job.hpp"
#include "util/error.hpp"

namespace vesk::engine {

inline constexpr std::string_view kDeletedMeanwhile = "deleted on the server meanwhile";
inline constexpr std::string_view kChangingOnServer = "the file is changing on the server";
// The entity tag a conflict upload must match when there is no synced version to name.
inline constexpr std::string_view kConflictIfMatch = "vesk-sync-conflict";

// Where the comparison copy of (pair, rel) is downloaded: a file in the state folder whose name
// no server name can reach, so it never meets a pair's own files or part files.
std::filesystem::path compare_part_path(const std::filesystem::path& data_dir, std::string_view pair,
                                        std::string_view rel);

// The server item with its content hash (Fetched::Compared): asked of the server with quick
// transfers, else read from the item, and computed from a downloaded copy in `part` when the
// server gives none. A gone item waits with the wake flag, one being written waits without. A
// raised `stop` (none: never) ends the copy's download with the Interrupted error.
Result<Fetched> fetch_compare(const Client& client, std::string_view item_id, const std::filesystem::path& part,
                              bool quick_transfers, const std::atomic<bool>* stop);

}  // namespace vesk::engine
