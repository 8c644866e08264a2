// A file put off because it is still being written is looked at again once its upload quiet
// time has passed, not a whole re-look later (which would add up to a second to every save).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "localfs.hpp"
#include "planner.hpp"
#include "support/engine_fixture.hpp"

namespace vesk::testing {
namespace {

struct AgeCase {
  const char* name;
  std::int64_t age_ms;  // the clock's wall time minus the file's time; < 0: no such file
  std::int64_t delay_ms;
};

class StillWritten : public SyncFixture, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(StillWritten, LooksAgainWhenTheQuietTimeEnds) {
  const auto& c = GetParam();
  Timings t = shrunk_timings(clock);
  t.busy_retry = std::chrono::milliseconds(1'150);
  t.upload_quiet = std::chrono::milliseconds(1'500);
  Engine& e = start({{"a", "/A"}}, t);
  std::int64_t mtime = clock->wall_ms();
  if (c.age_ms >= 0) {
    struct ::stat st {};
    ASSERT_EQ(::lstat(write_local("a", "f.txt", "x").c_str(), &st), 0);
    mtime = localfs::mtime_ms(st);
  }
  clock->set_wall_ms(mtime + std::max<std::int64_t>(c.age_ms, 0));
  EXPECT_EQ(e.still_written_delay("a", "f.txt").count(), c.delay_ms);

  // The settling of an upload that found the file busy schedules the look for then.
  const auto now = clock->now();
  ASSERT_TRUE(e.settle("a", Action{Action::Upload{std::nullopt, std::nullopt, "f.txt"}},
                       Outcome::not_ready(std::string(localfs::kStillBeingWritten)), 0));
  EXPECT_EQ((e.retries[{"a", "f.txt"}].at), now + std::chrono::milliseconds(c.delay_ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, StillWritten,
                         ::testing::Values(AgeCase{"JustWritten", 0, 1'150}, AgeCase{"HashedAtOneSecond", 1'000, 501},
                                           AgeCase{"NearlyQuiet", 1'400, 101}, AgeCase{"QuietAlready", 1'600, 1'150},
                                           AgeCase{"Gone", -1, 1'150}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::testing
