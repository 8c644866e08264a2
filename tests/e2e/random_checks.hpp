// The randomized run's invariants, checked at quiet points: nothing lost, nothing corrupted, the
// pairs converged, each one-sided change carried out as that side left it, no stray part or rename
// files, nothing outside the pairs changed; and, with the engine stopped, the state database
// whole and its synced rows true to both sides. Each gives the failures it found as lines.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "random_world.hpp"

namespace vesk::e2e {

// (pair, rel) of every item the engine reports as a problem.
using Problems = std::set<std::pair<std::string, std::string>>;

// Both sides of every pair at the end of a round's burst, before the engine settled it.
struct RoundEnd {
  std::map<std::string, Snapshot> local;
  std::map<std::string, Snapshot> server;
  Problems problems;  // at the quiet point before the round: what didn't converge then
};

struct CheckPlaces {
  std::filesystem::path trash;
  std::filesystem::path sentinel;
  Snapshot sentinel_before;
};

std::vector<std::string> check_trees(World& world, Harness& harness, const Problems& problems,
                                     const CheckPlaces& places);
// Where contents must be: what the engine removed here in the trash folder, what it deleted on
// the server in the recycle bin, no version replaced unseen, ignored files on their own side.
std::vector<std::string> check_places(World& world, Harness& harness, const Problems& problems,
                                      const CheckPlaces& places);
std::vector<std::string> check_intent(World& world, const Problems& problems, const RoundEnd& end);
// Reads state.db with the engine stopped; `full` adds the synced rows' check.
std::vector<std::string> check_state(World& world, Harness& harness, const std::filesystem::path& db, bool full);

// Every file and folder under the folder (symbolic links left out).
Snapshot folder_snapshot(const std::filesystem::path& root);

}  // namespace vesk::e2e
