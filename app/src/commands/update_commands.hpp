// The settings window's two update commands, run as tasks: check_update answers the snapshot
// taken after a manual check; install_update answers null, or fails with the error and its
// causes.
#pragma once

#include <string_view>

#include "commands.hpp"

namespace vesk::commands {

Result<nlohmann::ordered_json> check_update(AppHandle& app, Supervisor& sup);
Result<nlohmann::ordered_json> install_update(AppHandle& app, Supervisor& sup);

// The body of "check_update" or "install_update"; empty for any other name.
CommandBody update_body(std::string_view name);

}  // namespace vesk::commands
