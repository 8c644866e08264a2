/*
 * Moves two discs, each idle, running or stopping. start() and stop() only set modes and targets;
 * the motion happens in advance(), which steps the bottom disc first because its new phase
 * releases the top one and steers it. While both run, trail() sets the top disc's speed; otherwise
 * Orbit::step() does.
 */
#include "spin.hpp"

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

constexpr float kArrival = 0.0001f;
constexpr float kLeastRemaining = 0.000001f;

float braking_distance(float speed) {
  return speed * speed / Spin::kTwiceAcceleration;
}

// The whole turn to brake onto: the next one, or the one after when the next is too close to
// reach without braking harder than the acceleration allows.
float stop_target(const Orbit& orbit) {
  float target = std::ceil(orbit.phase);
  // At top speed the margin is 0.6 x 0.18 = 0.108 turn: from phase 2.8 the target is 3, from 2.95
  // it is 4.
  if (target - orbit.phase < Spin::kStopLookAhead * (orbit.speed * orbit.speed) / Spin::kTwiceAcceleration)
    target += 1;
  return target;
}

}  // namespace

void Orbit::step(float dt) {
  switch (mode) {
    case OrbitMode::Idle:
      return;
    case OrbitMode::Run:
      speed = std::min(speed + Spin::kAcceleration * dt, Spin::kTopSpeed);
      phase = phase + speed * dt;
      return;
    case OrbitMode::Stop: {
      float remaining = target - phase;
      // Speed squared over twice the remaining way is the steady deceleration that ends on the
      // target; kCreep keeps the disc moving so that it does arrive.
      if (braking_distance(speed) >= remaining)
        speed = std::max(speed - dt * (speed * speed) / (2.0f * std::max(remaining, kLeastRemaining)),
                         Spin::kCreep);
      else
        speed = std::min(speed + Spin::kAcceleration * dt, Spin::kTopSpeed);
      phase = phase + speed * dt;
      if (phase >= target - kArrival) {
        phase = target;
        speed = 0;
        mode = OrbitMode::Idle;
      }
      return;
    }
  }
}

void Spin::start() {
  wanted = true;
  bottom.mode = OrbitMode::Run;
  if (top_started) top.mode = OrbitMode::Run;
}

void Spin::stop() {
  wanted = false;
  if (bottom.mode == OrbitMode::Idle) return;
  float tb = stop_target(bottom);
  bottom.mode = OrbitMode::Stop;
  bottom.target = tb;
  if (top_started) {
    // The top disc never rests on an earlier turn than the bottom one.
    top.mode = OrbitMode::Stop;
    top.target = std::max(tb, stop_target(top));
  }
}

void Spin::trail(float dt) {
  float limit = kTwiceAcceleration * dt;
  float lag = bottom.phase - 0.5f - top.phase;
  // Drops whole turns: bottom 3.2 and top 1.6 give 1.1, so a lag of 0.1.
  lag = lag - std::round(lag);
  float aim = std::min(kTopDiscLimit, std::max(0.0f, kTopDiscGain * lag + bottom.speed));
  top.speed = top.speed + std::clamp(aim - top.speed, -limit, limit);
  top.phase = top.phase + dt * top.speed;
}

bool Spin::advance(float dt) {
  if (at_rest()) return false;
  bool bottom_ran = bottom.mode == OrbitMode::Run;
  bottom.step(dt);
  if (!top_started && bottom.phase >= 0.5f) {
    top_started = true;
    if (wanted) {
      top.mode = OrbitMode::Run;
    } else {
      // stop() came before the top disc joined and set no target for it, so it takes the bottom's.
      top.mode = OrbitMode::Stop;
      top.target = bottom.mode == OrbitMode::Stop ? bottom.target : std::ceil(bottom.phase);
    }
  }
  if (top.mode == OrbitMode::Run && bottom_ran) {
    trail(dt);
    return true;
  }
  top.step(dt);
  // The reset also clears top_started, so after the next start() the bottom disc leads again.
  if (!wanted && top.mode == OrbitMode::Idle && bottom.mode == OrbitMode::Idle) {
    *this = Spin{};
    return false;
  }
  return true;
}

}  // namespace vesk
