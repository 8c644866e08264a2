// The bodies of the settings window's task commands that change the account, the folder pairs
// and the preferences, and the remote folder browser. Each answers its reply or the error whose
// own message the window shows.
#pragma once

#include <string_view>

#include "commands.hpp"

namespace vesk::commands {

// The built-in body of a task command; empty for a name without one.
CommandBody task_body(std::string_view name);

using Reply = Result<nlohmann::ordered_json>;

// account.cpp
Reply sign_in(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply sign_out(AppHandle& app, Supervisor& sup, const CommandArgs& args);
// pairs.cpp
Reply add_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply remove_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply update_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply reconnect_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply resolve_deletes(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply pick_local_folder(AppHandle& app, Supervisor& sup, const CommandArgs& args);
// preferences.cpp
Reply set_paused(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply set_order(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply set_accent(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply sync_now(AppHandle& app, Supervisor& sup, const CommandArgs& args);
Reply retry_start(AppHandle& app, Supervisor& sup, const CommandArgs& args);
// remote.cpp
Reply list_remote(AppHandle& app, Supervisor& sup, const CommandArgs& args);

}  // namespace vesk::commands
