// The tray's update item: installs an update on offer without a window, or brings the settings
// to the front and checks.
#pragma once

#include "app_handle.hpp"
#include "supervisor.hpp"

namespace vesk::tray {

void update(AppHandle& app, Supervisor& sup);

}  // namespace vesk::tray
