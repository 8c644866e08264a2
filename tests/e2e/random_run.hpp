// One seed of the randomized run: pairs in real folders, the engine as a child process, rounds of
// random work and faults on both sides, heal, settle, then the invariants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vesk::e2e {

struct SeedOutcome {
  bool ok = true;
  std::string failure;  // every failed invariant, one per line
  std::string trace;    // the folder that keeps the failing seed's trace
  std::uint64_t missed_by_design = 0;  // same-size edits with the old time put back, not taken up
  std::uint64_t crashes = 0;           // ends at a crash point
  std::uint64_t settle_ms = 0;         // time spent waiting for the engine to settle
  // How often the run reached its narrow windows (a download or upload held for an edit, a hold
  // owed, each crash point): what a green run has actually tried.
  std::map<std::string, std::uint64_t> windows;
};

SeedOutcome run_seed(std::uint64_t seed);

}  // namespace vesk::e2e
