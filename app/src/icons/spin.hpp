// The motion of the spinning logo: the large bottom disc leads, the small top disc joins once the
// bottom one has gone half a turn and trails it by half a turn. When syncing ends each disc brakes
// onto a whole turn, so the logo always comes to rest in its still pose.
//
// Driven by a fixed time step; plain values, owned by one thread (the tray's animation thread).
#pragma once

namespace vesk {

enum class OrbitMode { Idle, Run, Stop };

// One disc on its orbit. Phases are in turns: 0 and every whole number are the still pose.
struct Orbit {
  OrbitMode mode = OrbitMode::Idle;
  float target = 0;  // the whole turn on which a Stop ends
  float phase = 0;
  float speed = 0;  // turns per second

  // Moves the disc by dt seconds under its own rule (run, brake onto the target, or rest).
  void step(float dt);
};

class Spin {
 public:
  static constexpr float kTopSpeed = 0.7692308f;      // one turn in 1.3 s
  static constexpr float kAcceleration = 1.6436554f;  // braking from top speed takes 0.18 turn
  static constexpr float kTwiceAcceleration = 3.2873108f;
  static constexpr float kCreep = 0.03076923f;        // the least speed while stopping
  static constexpr float kTopDiscLimit = 1.1538461f;  // the top disc may run 1.5 times faster
  static constexpr float kTopDiscGain = 3.0f;
  static constexpr float kStopLookAhead = 0.6f;
  static constexpr float kStep = 0.04f;  // seconds per tick

  Orbit bottom;
  Orbit top;
  bool top_started = false;
  bool wanted = false;

  // Syncing begins: a coasting logo speeds up again from where it is.
  void start();
  // Syncing ends: each disc is given the whole turn it will brake onto.
  void stop();
  // Moves the logo by dt seconds; true while a spin frame is to be shown.
  bool advance(float dt);

  bool at_rest() const { return bottom.mode == OrbitMode::Idle && top.mode == OrbitMode::Idle && !wanted; }

 private:
  void trail(float dt);
};

}  // namespace vesk
