#include "animate.hpp"

#include <condition_variable>
#include <mutex>

namespace vesk {

std::chrono::milliseconds IconAnimator::next_sleep() const {
  return spin_.at_rest() ? kRestTick : kMovingTick;
}

void IconAnimator::pass() {
  auto kind = read_kind_ ? read_kind_() : std::nullopt;
  if (!kind) return;  // not registered yet: the motion waits too
  bool syncing = *kind == IconKind::Syncing;
  if (syncing != spin_.wanted) {
    if (syncing)
      spin_.start();
    else
      spin_.stop();
  }
  // The step is always one tick, whatever the sleep was.
  if (spin_.advance(Spin::kStep)) {
    if (set_picture_) set_picture_(icons::paint_spin(spin_.top.phase, spin_.bottom.phase));
    last_still_.reset();
    return;
  }
  // At rest a picture is set only when the kind changes; spin frames carry no badge, so a change
  // made while the logo coasted shows once it rests.
  if (*kind != last_still_) {
    if (set_picture_) set_picture_(icons::paint(*kind, 0));
    last_still_ = *kind;
  }
}

namespace tray {

void animate(IconAnimator& animator, const Sleeper& sleep) {
  while (sleep(animator.next_sleep())) animator.pass();
}

Sleeper stoppable_sleeper(std::stop_token stop) {
  return [stop](std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  };
}

}  // namespace tray
}  // namespace vesk
