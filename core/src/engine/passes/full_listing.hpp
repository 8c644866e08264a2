// The full listing of a pair's server folder (Engine::enumerate) and the meta keys that record
// where the change feed stands and which server folder each pair was last listed for. Runs on the
// run loop, which owns the engine and its database connection.
#pragma once

#include <span>
#include <string_view>

#include "model.hpp"
#include "state.hpp"

namespace vesk::engine {

// The change feed's position. The remote path each pair was last listed for in full lies under
// enumerated_key (engine/commands.hpp).
inline constexpr std::string_view kCursorKey = "cursor";

// Replaces every server row at and below the root with the root and the listing of what lies
// below it, in one transaction, and stores `remote_path` under `key` with them (no key when
// `key` is empty). A failure leaves the rows as they were.
Result<void> replace_listed(State& state, const Entry& root, std::span<const Entry> listed,
                            std::string_view key, std::string_view remote_path);

}  // namespace vesk::engine
