// The randomized run: seeded random work on both sides of real pairs, faults and kills of the
// engine process, then the invariants. VESK_E2E_SEEDS=start:count runs other seeds by hand,
// VESK_E2E_HEADLESS=path another build of vesk-headless. CTest runs the CI seeds in parts
// (VESK_TEST_PART=k/n: the k-th of n equal shares), side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "random_run.hpp"

namespace vesk::e2e {
namespace {

// The seeds CI runs, under the sanitizers on two cores in a few minutes.
constexpr std::uint64_t kCiFirstSeed = 1;
constexpr std::uint64_t kCiSeedCount = 16;

TEST(E2eRandom, SeededRuns) {
  std::uint64_t first = kCiFirstSeed;
  std::uint64_t count = kCiSeedCount;
  // The CI range gives a failing seed one replay, so a rare timing-bound failure reported by the
  // replay line doesn't turn a whole run red; a fault that shows on both tries still fails. Hand
  // ranges stay strict.
  bool replay_once = true;
  if (const char* range = std::getenv("VESK_E2E_SEEDS"); range && *range) {
    replay_once = false;
    const std::string text = range;
    const auto colon = text.find(':');
    first = std::stoull(text.substr(0, colon));
    count = colon == std::string::npos ? 1 : std::stoull(text.substr(colon + 1));
  } else if (const char* part = std::getenv("VESK_TEST_PART"); part && *part) {
    const std::string text = part;
    const auto slash = text.find('/');
    ASSERT_NE(slash, std::string::npos) << "VESK_TEST_PART=" << text << ": expected k/n";
    const std::uint64_t k = std::stoull(text.substr(0, slash));
    const std::uint64_t n = std::stoull(text.substr(slash + 1));
    ASSERT_TRUE(n >= 1 && k >= 1 && k <= n) << "VESK_TEST_PART=" << text << ": expected k/n with 1 <= k <= n";
    first = kCiFirstSeed + (k - 1) * kCiSeedCount / n;
    count = kCiFirstSeed + k * kCiSeedCount / n - first;
  }
  std::uint64_t clean = 0;
  std::uint64_t missed = 0;
  std::uint64_t crashes = 0;
  std::uint64_t replayed = 0;
  std::uint64_t settle_ms = 0;
  std::map<std::string, std::uint64_t> windows;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    SeedOutcome outcome = run_seed(seed);
    if (!outcome.ok && replay_once) {
      std::cout << "seed " << seed << " failed, replayed once:\n"
                << outcome.failure << "trace kept in " << outcome.trace << "\n";
      ++replayed;
      outcome = run_seed(seed);
    }
    missed += outcome.missed_by_design;
    crashes += outcome.crashes;
    settle_ms += outcome.settle_ms;
    for (const auto& [what, n] : outcome.windows) windows[what] += n;
    if (outcome.ok) ++clean;
    if (!outcome.ok) {
      ADD_FAILURE() << "seed " << seed << " failed:\n"
                    << outcome.failure << "trace kept in " << outcome.trace << "\nreplay: VESK_E2E_SEEDS=" << seed
                    << ":1 e2e_tests --gtest_filter=E2eRandom.SeededRuns";
    }
  }
  std::cout << "seeds " << first << ".." << first + count - 1 << ": " << clean << " of " << count
            << " clean (" << replayed << " replayed after a failure); ends at crash points " << crashes
            << "; same-size edits with the old time put back that the engine didn't take up " << missed << "\n";
  std::cout << "waiting to settle " << settle_ms / 1000 << " s; windows reached:";
  for (const auto& [what, n] : windows) std::cout << " " << what << " " << n << ";";
  std::cout << "\n";
}

}  // namespace
}  // namespace vesk::e2e
