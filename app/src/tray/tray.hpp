// The tray: one status indicator with one menu, the caches of what it shows, and the thread that
// animates its icon. Built once on the main thread (GTK's) and kept until the process ends.
//
// The indicator and its GTK menu live on the main thread. tray::refresh may be called from any
// thread: under each cache's lock it compares, stores, and queues the change for the main loop in
// that order, and it never waits for the main thread, so a refresh on the main thread can't wait
// for one that holds a lock on another. The animation thread paints on its own thread and hands
// finished pictures to the main loop. The indicator takes pictures as files: each is written as a
// 36 x 36 PNG into a private folder (0700) and set by its path, alternating between two names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "icons.hpp"
#include "menu_actions.hpp"
#include "picture_dir.hpp"
#include "tray_status.hpp"
#include "util/error.hpp"

namespace vesk {

struct TrayUi;
class TrayState;

namespace tray {
// How long after a status-notifier watcher appears the tray asks it whether a host (a panel that
// shows items) is there.
inline constexpr std::chrono::seconds kHostGrace{5};
// How often a panel that hasn't taken the item is checked, and the indicator made again.
inline constexpr std::chrono::seconds kRegistrationCheck{3};
}  // namespace tray

struct TrayOptions {
  // Where the private picture folder is made; empty: XDG_RUNTIME_DIR, else the temporary folder.
  std::filesystem::path runtime_dir;
  // The colour of every picture (the icon has no template mode here): light, for the usual dark
  // panels, with a thin dark edge so that it still reads on a light panel.
  std::array<std::uint8_t, 3> colour = {0xF2, 0xF2, 0xF2};
  std::array<std::uint8_t, 3> edge = {0x1E, 0x1E, 0x1E};
  // The indicator's id on the bus.
  std::string id = "vesk-sync";
  std::chrono::milliseconds host_grace = tray::kHostGrace;
  std::chrono::milliseconds registration_check = tray::kRegistrationCheck;
};

namespace tray {

// Builds the menu, the indicator with the SignedOut picture, and starts the thread "tray-icon".
// Main thread, after GTK is initialised. While no status-notifier watcher (a panel that shows
// tray items) is on the session bus, at start or when it goes away, the icon can't be seen: the
// tray then brings the window (show_main_window) so that the application is never out of reach,
// and it keeps watching for a panel. The same when a watcher is there but nothing shows the item:
// it says no host is registered (asked host_grace after it appeared), or it never takes the item
// (after the indicator was made again a few times).
Result<std::unique_ptr<TrayState>> build(TrayActions actions, TrayOptions options = {});
// Applies a view to the tray, changing only what differs from what it shows. Any thread; a null
// state (the tray not built) does nothing.
void refresh(TrayState* state, const TrayStatus& status);

}  // namespace tray

// The tray's state: the caches of what it shows, each under its own lock, never two held at once.
class TrayState {
 public:
  ~TrayState();
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;

  IconKind kind() const;
  // Where the pictures are written.
  const std::filesystem::path& picture_dir() const { return pictures_.path(); }
  // Removes the picture folder now (an exit that skips the destructor); the tray shows nothing new
  // after it.
  void remove_pictures();

  // Caches of what the tray shows, compared and written by tray::refresh.
  mutable std::mutex kind_lock;
  IconKind shown_kind = IconKind::SignedOut;
  std::mutex text_lock;
  std::string shown_text;
  std::mutex update_lock;
  std::pair<std::string, bool> shown_update{"", false};
  std::mutex folders_lock;
  std::vector<std::pair<std::string, std::filesystem::path>> shown_folders;

 private:
  friend Result<std::unique_ptr<TrayState>> tray::build(TrayActions, TrayOptions);
  friend void tray::refresh(TrayState*, const TrayStatus&);
  TrayState() = default;

  std::shared_ptr<TrayUi> ui_;  // touched on the main thread only
  std::jthread animation_;
  tray::PictureDir pictures_;  // removed once the destructor has ended the animation thread
};

}  // namespace vesk
