// The engine's status and the status file. Engine::status sums the engine up from its fields and
// the state database; Engine::publish writes "status.json" in the state folder and replaces the
// status cell's value. Runs on the run loop; the cell is shared with the application's forwarder
// and the heartbeat task, which only read it.
#pragma once

#include <filesystem>
#include <string_view>

#include "../engine.hpp"
#include "util/error.hpp"

namespace vesk::engine {

inline constexpr std::size_t kStatusActivity = 50;
inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kStatusTmpFile = "status.json.tmp";

// Writes the text as "status.json.tmp" (owner-only) and renames it onto "status.json", so that a
// reader sees the old file or the new one, never a torn one. The file is rewritten at every
// change, so it isn't flushed to disk.
Result<void> write_status_file(const std::filesystem::path& dir, std::string_view text);

}  // namespace vesk::engine
