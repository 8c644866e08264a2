// The engine's commands. A command only changes the engine's records and queues work as scopes;
// the next cycle of passes does the work. Every command ends by publishing the status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.hpp"

namespace vesk::engine {

// Old pair identifier to its configuration; of two old pairs with one identifier the later wins.
using OldPairs = std::unordered_map<std::string, PairConfig>;
using LastSyncs = std::unordered_map<std::string, std::int64_t>;

OldPairs index_old_pairs(const std::vector<PairConfig>& pairs);

// The new runtime record of one configured pair: a fresh record, which keeps the old last sync
// when both folders are unchanged, and whose synced rows are forgotten when either changed.
// A forget that fails is logged as the pair's error and left for Engine::retry_forget.
PairRt reconfigure_pairs(Engine& engine, PairConfig config, const OldPairs& index, const LastSyncs& last_syncs);

// Paths compared component by component: repeated separators, a trailing separator and "."
// components after the first make no difference; letter case and a leading "/" do.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The meta key that marks the pair's server folder as listed in full.
std::string enumerated_key(std::string_view pair_id);

// The meta key that marks the pair's old synced rows as still to be forgotten (a Reconfigure
// that changed its folders couldn't); the pair doesn't run until they are.
std::string unforgotten_key(std::string_view pair_id);

// The meta key that notes which folders the pair's synced rows belong to, and its value; a pair
// whose configured folders differ at start has its rows forgotten as a Reconfigure would.
std::string folders_key(std::string_view pair_id);
std::string folders_value(const PairConfig& pc);

// The meta key of the pair's recent server deletions ("ms since the epoch:files", space
// separated), which count against its deletion limit for a while; the user's answer clears it.
std::string server_deletes_key(std::string_view pair_id);
bool same_folders(std::string_view kept, const PairConfig& pc);

}  // namespace vesk::engine
