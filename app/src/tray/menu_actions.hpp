// What the tray menu's items do. The handler runs on the main thread and never waits: the actions
// that wait for the supervisor (pause, sync, update, quit) are started as tasks and nobody waits
// for their end. The supervisor and the shell are reached only through TrayActions, which the
// application wires; an action left empty does nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vesk {

struct TrayActions {
  // The shell: bring the settings window to the front; emit "navigate" to the page (a failed
  // emit is the shell's to drop).
  std::function<void()> show_main_window;
  std::function<void(std::string_view page)> navigate;
  // The opener: the desktop's default handler for a folder, the default browser for an address.
  std::function<Result<void>(const std::filesystem::path&)> open_path;
  std::function<Result<void>(const std::string& url)> open_url;
  // The supervisor.
  std::function<std::optional<std::string>()> server_url;
  std::function<Result<std::filesystem::path>(const std::string& pair_id)> local_path;  // the pair's folder
  std::function<bool()> paused;
  std::function<Result<void>(bool paused)> set_paused;
  std::function<void()> sync_now;
  std::function<void()> shutdown;  // stops the engine, waiting at most its 5 s
  std::function<void(int code)> exit;
  // The update task: installs an available update, or shows the settings and checks.
  std::function<void()> update;
  // Runs a task on the application's asynchronous runtime; empty: on a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

namespace tray {

// Routes a chosen item by its id (exact, case-sensitive); an unknown id does nothing.
void on_menu_event(const TrayActions& actions, std::string_view id);
// Opens the server's web interface at route; does nothing while signed out.
void open_web(const TrayActions& actions, std::string_view route);

// The tasks the menu starts.
void toggle_pause(const TrayActions& actions);
void sync_now(const TrayActions& actions);
void quit(const TrayActions& actions);

}  // namespace tray
}  // namespace vesk
