// What the application's start-up hands the tray and the shell: the tray's actions on the
// supervisor and the desktop, and the ordinary end of the process.
#pragma once

#include "app_handle.hpp"
#include "menu_actions.hpp"
#include "supervisor.hpp"

namespace vesk::supervisor {

// The tray menu's actions.
TrayActions tray_actions(AppHandle& app, Supervisor& sup);

// Ends the process with `code` after a shutdown. When the engine's thread outlived the stop's
// wait, the process ends at once (the log flushed first): the destructors that would run on the
// way out tear down what that thread still uses.
void exit_after_shutdown(AppHandle& app, Supervisor& sup, int code);

}  // namespace vesk::supervisor
