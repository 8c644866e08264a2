// The tray icon's animation: the body of the thread "tray-icon". Each pass reads the kind the tray
// refresh stored, spins the logo while Syncing is shown, lets it coast to rest afterwards, and
// hands every spin frame, and each still picture when the kind changes, to the icon setter.
//
// The animator is owned by its one thread; it shares only the kind, which it reads through the
// injected reader (under the tray's lock). The pictures are painted on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "icons.hpp"
#include "spin.hpp"

namespace vesk {

class IconAnimator {
 public:
  static constexpr std::chrono::milliseconds kMovingTick{40};
  static constexpr std::chrono::milliseconds kRestTick{120};

  // The kind to show; none while the tray is not registered yet.
  using ReadKind = std::function<std::optional<IconKind>()>;
  // Replaces the icon's picture; a failure is the setter's to drop.
  using SetPicture = std::function<void(const Rgba&)>;

  IconAnimator(ReadKind read_kind, SetPicture set_picture)
      : read_kind_(std::move(read_kind)), set_picture_(std::move(set_picture)) {}

  // How long to sleep before the next pass, decided from the state the last pass left.
  std::chrono::milliseconds next_sleep() const;
  // One pass: read the kind, start or stop the spin, advance by one fixed step, set a picture.
  void pass();

  const Spin& spin() const { return spin_; }
  std::optional<IconKind> last_still() const { return last_still_; }

 private:
  ReadKind read_kind_;
  SetPicture set_picture_;
  Spin spin_;
  std::optional<IconKind> last_still_;
};

namespace tray {

// Sleeps for the given time; false when the thread is asked to end.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// Runs the animator's passes until the sleeper says to end.
void animate(IconAnimator& animator, const Sleeper& sleep);
// A sleeper that wakes early, answering false, when stop is requested.
Sleeper stoppable_sleeper(std::stop_token stop);

}  // namespace tray
}  // namespace vesk
