// The spinning logo's motion, stepped by the fixed tick without sleeping: the top disc joining
// and trailing, each disc braking onto a whole turn, speeding up again while coasting, and the
// reset at rest.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "spin.hpp"

namespace vesk {
namespace {

constexpr float kDt = Spin::kStep;
constexpr int kHangGuard = 2000;  // ticks; a stop takes well under 200

std::string describe(const Spin& s) {
  auto orbit = [](const Orbit& o) {
    return "mode " + std::to_string(static_cast<int>(o.mode)) + " phase " + std::to_string(o.phase) +
           " speed " + std::to_string(o.speed) + " target " + std::to_string(o.target);
  };
  return "bottom {" + orbit(s.bottom) + "} top {" + orbit(s.top) + "} top_started " +
         std::to_string(s.top_started) + " wanted " + std::to_string(s.wanted);
}

bool is_reset(const Spin& s) {
  return s.bottom.mode == OrbitMode::Idle && s.top.mode == OrbitMode::Idle && s.bottom.phase == 0 &&
         s.top.phase == 0 && s.bottom.speed == 0 && s.top.speed == 0 && !s.top_started && !s.wanted;
}

// What a stop ended on: the turn each disc came to rest on.
struct Rest {
  float bottom = -1;
  float top = -1;
  int ticks = 0;
};

// Advances until the logo rests, noting the turn each disc stops on (the reset that follows the
// last arrival clears the phases, so the targets are read as each disc arrives).
Rest run_to_rest(Spin& spin) {
  Rest rest;
  for (; rest.ticks < kHangGuard; ++rest.ticks) {
    float bottom_target = spin.bottom.target, top_target = spin.top.target;
    bool bottom_moving = spin.bottom.mode != OrbitMode::Idle, top_moving = spin.top.mode != OrbitMode::Idle;
    bool moving = spin.advance(kDt);
    if (bottom_moving && (spin.bottom.mode == OrbitMode::Idle || !moving)) rest.bottom = bottom_target;
    if (top_moving && (spin.top.mode == OrbitMode::Idle || !moving)) rest.top = top_target;
    if (!moving) return rest;
  }
  ADD_FAILURE() << "the logo did not come to rest: " << describe(spin);
  return rest;
}

TEST(IconsSpin, AtRestNothingMoves) {
  Spin spin;
  EXPECT_FALSE(spin.advance(kDt));
  EXPECT_TRUE(is_reset(spin));
  spin.stop();  // stopping a logo at rest changes nothing
  EXPECT_FALSE(spin.advance(kDt));
  EXPECT_TRUE(is_reset(spin));
}

TEST(IconsSpin, TopDiscJoinsAtHalfATurnOnTheTwentySecondStep) {
  Spin spin;
  spin.start();
  for (int step = 1; step <= 21; ++step) {
    ASSERT_TRUE(spin.advance(kDt));
    ASSERT_FALSE(spin.top_started) << "step " << step << ": " << describe(spin);
    ASSERT_LT(spin.bottom.phase, 0.5f);
  }
  ASSERT_TRUE(spin.advance(kDt));
  EXPECT_TRUE(spin.top_started) << describe(spin);
  EXPECT_EQ(spin.top.mode, OrbitMode::Run);

  // Running on, both reach top speed with the top disc half a turn behind.
  for (int step = 0; step < 250; ++step) ASSERT_TRUE(spin.advance(kDt));
  EXPECT_NEAR(spin.bottom.speed, Spin::kTopSpeed, 1e-6);
  EXPECT_NEAR(spin.top.speed, Spin::kTopSpeed, 1e-3);
  // The top disc aims at half a turn behind the bottom disc's new place before taking its own
  // step, so a frame shows it one step's travel nearer than that.
  EXPECT_NEAR(spin.bottom.phase - spin.top.phase, 0.5f - Spin::kTopSpeed * kDt, 1e-3) << describe(spin);
}

TEST(IconsSpin, SyncingForOneTickEndsBothDiscsOnTurnOne) {
  Spin spin;
  spin.start();
  ASSERT_TRUE(spin.advance(kDt));
  spin.stop();
  EXPECT_EQ(spin.bottom.mode, OrbitMode::Stop);
  EXPECT_EQ(spin.bottom.target, 1.0f);
  EXPECT_FALSE(spin.top_started);

  // The top disc joins when the bottom one passes half a turn, and heads for the same turn.
  float before = spin.bottom.phase;
  for (int tick = 0; !spin.top_started && tick < kHangGuard; ++tick) {
    before = spin.bottom.phase;
    ASSERT_TRUE(spin.advance(kDt));
  }
  ASSERT_TRUE(spin.top_started);
  EXPECT_LT(before, 0.5f);
  EXPECT_GE(spin.bottom.phase, 0.5f);
  EXPECT_EQ(spin.top.mode, OrbitMode::Stop);
  EXPECT_EQ(spin.top.target, 1.0f);

  Rest rest = run_to_rest(spin);
  EXPECT_EQ(rest.bottom, 1.0f);
  EXPECT_EQ(rest.top, 1.0f);
  EXPECT_TRUE(is_reset(spin)) << describe(spin);
  EXPECT_FALSE(spin.advance(kDt));
}

// A logo running at top speed with the bottom disc at the given phase and the top disc half a
// turn behind.
Spin running_at(float bottom_phase) {
  Spin spin;
  spin.wanted = true;
  spin.top_started = true;
  spin.bottom = {OrbitMode::Run, 0, bottom_phase, Spin::kTopSpeed};
  spin.top = {OrbitMode::Run, 0, bottom_phase - 0.5f, Spin::kTopSpeed};
  return spin;
}

TEST(IconsSpin, StopsOnTheTurnAfterWhenTheNextIsTooClose) {
  struct Case {
    float bottom_phase;
    float bottom_turn;
    float top_turn;
  };
  // 0.6 of the braking distance from top speed is 0.108 turn.
  const Case cases[] = {
      {2.9f, 4, 4},   // 0.1 left to turn 3: too close
      {2.8f, 3, 3},   // 0.2 left: the top disc's own next turn is 3 too
      {2.0f, 3, 3},   // exactly on a turn, moving: the next one
      {0.95f, 2, 2},  // the top disc at 0.45 would stop on 1: it goes on to the bottom's turn
  };
  for (const auto& c : cases) {
    Spin spin = running_at(c.bottom_phase);
    spin.stop();
    EXPECT_EQ(spin.bottom.target, c.bottom_turn) << c.bottom_phase;
    EXPECT_EQ(spin.top.target, c.top_turn) << c.bottom_phase;
    Rest rest = run_to_rest(spin);
    EXPECT_EQ(rest.bottom, c.bottom_turn) << c.bottom_phase;
    EXPECT_EQ(rest.top, c.top_turn) << c.bottom_phase;
    EXPECT_TRUE(is_reset(spin));
  }
}

TEST(IconsSpin, TopDiscNeverRestsOnAnEarlierTurn) {
  // Leaving Syncing after every tick count of the first seconds covers the top disc not yet
  // joined, joining, catching up and trailing.
  for (int ticks = 1; ticks <= 120; ++ticks) {
    Spin spin;
    spin.start();
    for (int i = 0; i < ticks; ++i) ASSERT_TRUE(spin.advance(kDt));
    spin.stop();
    Rest rest = run_to_rest(spin);
    EXPECT_GE(rest.top, rest.bottom) << "left Syncing after " << ticks << " ticks";
    EXPECT_EQ(rest.bottom, std::floor(rest.bottom)) << ticks;
    EXPECT_EQ(rest.top, std::floor(rest.top)) << ticks;
    EXPECT_TRUE(is_reset(spin)) << ticks;
  }
}

TEST(IconsSpin, SyncingAgainWhileCoastingSpeedsUpFromTheCurrentSpeed) {
  Spin spin;
  spin.start();
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(spin.advance(kDt));
  spin.stop();
  // Coast until the bottom disc brakes below top speed.
  for (int i = 0; i < kHangGuard && spin.bottom.speed >= 0.5f * Spin::kTopSpeed; ++i)
    ASSERT_TRUE(spin.advance(kDt));
  ASSERT_EQ(spin.bottom.mode, OrbitMode::Stop) << describe(spin);
  Orbit bottom = spin.bottom, top = spin.top;

  spin.start();
  EXPECT_EQ(spin.bottom.mode, OrbitMode::Run);
  EXPECT_EQ(spin.top.mode, OrbitMode::Run);
  EXPECT_EQ(spin.bottom.phase, bottom.phase);
  EXPECT_EQ(spin.bottom.speed, bottom.speed);
  EXPECT_EQ(spin.top.phase, top.phase);

  ASSERT_TRUE(spin.advance(kDt));
  EXPECT_FLOAT_EQ(spin.bottom.speed, bottom.speed + Spin::kAcceleration * kDt);
  EXPECT_GT(spin.bottom.phase, bottom.phase);
}

TEST(IconsSpin, SyncingAgainBeforeTheTopDiscJoinedLetsItJoinAsUsual) {
  Spin spin;
  spin.start();
  ASSERT_TRUE(spin.advance(kDt));
  spin.stop();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spin.advance(kDt));
  spin.start();
  EXPECT_EQ(spin.top.mode, OrbitMode::Idle);
  for (int i = 0; i < kHangGuard && !spin.top_started; ++i) ASSERT_TRUE(spin.advance(kDt));
  EXPECT_EQ(spin.top.mode, OrbitMode::Run);
  EXPECT_GE(spin.bottom.phase, 0.5f);
}

}  // namespace
}  // namespace vesk
