// Carrying out one planned action in the pass (Engine::execute and its helpers live with the
// Engine); here the steps the pass shares with the pool's jobs: creating a server folder, and
// the texts the actions answer with.
//
// create_remote_dir touches no engine state, so the folder job runs it on its own thread; what
// it hands back is applied on the run loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "engine/job.hpp"
#include "util/error.hpp"

namespace vesk::engine {

inline constexpr std::string_view kFileHasName = "a file with this name exists on the server";
inline constexpr std::string_view kParentMissing = "the parent folder is missing on the server";
inline constexpr std::string_view kChangedWhileSyncing = "changed while syncing";
inline constexpr std::string_view kUnknownServerFolder = "unknown server folder";
inline constexpr std::string_view kRenameLeftover = "left over from an interrupted rename";

// The name a rename's temporary ".{name}.vesk-rename" stands for, or none for any other name.
std::optional<std::string> rename_leftover_target(std::string_view name);

// Creates the server folder `name` in `parent_path` (the folder's own path is `path`): the new
// folder (Fetched::Folder), or a wait (Fetched::NotReady without wake) when a file holds the
// name or the parent folder is missing. A folder already there (409) is taken as made.
Result<Fetched> create_remote_dir(const Client& client, std::string_view parent_path, std::string_view name,
                                  std::string_view path);

}  // namespace vesk::engine
