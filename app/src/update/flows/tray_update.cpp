/*
 * Branches on the supervisor's update state: an available update is installed at once, and in any
 * other state the settings open before a manual check.
 */
#include "update/flows/tray_update.hpp"

#include "update/flows/flows.hpp"
#include "util/log.hpp"

namespace vesk::tray {

namespace {

void show_settings(AppHandle& app) {
  show_main_window(app);
  app.emit("navigate", "settings");
}

}  // namespace

void update(AppHandle& app, Supervisor& sup) {
  if (sup.update_status().state == UpdateState::Available) {
    if (auto installed = update::install(app, sup); !installed) {
      VESK_LOG(Warn, "vesk_sync_app::tray", "update: {}", installed.error().display());
      // The window shows the failure.
      show_settings(app);
    }
    return;
  }
  show_settings(app);
  // Returns at once while a check or installation is under way.
  update::check(app, sup, true);
}

}  // namespace vesk::tray
