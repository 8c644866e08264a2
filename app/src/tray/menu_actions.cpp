#include "menu_actions.hpp"

#include <thread>
#include <utility>

#include "util/log.hpp"

namespace vesk {
namespace {

constexpr std::string_view kLog = "vesk_sync_app::tray";
constexpr std::string_view kFolderPrefix = "folder:";

// Starts a task that nobody waits for. The task keeps its own copy of the actions, so it may
// outlive the caller's.
void start(const TrayActions& actions, void (*task)(const TrayActions&)) {
  auto body = [actions, task] { task(actions); };
  if (actions.spawn)
    actions.spawn(std::move(body));
  else
    std::thread(std::move(body)).detach();
}

void open_folder(const TrayActions& actions, const std::string& pair_id) {
  if (!actions.local_path || !actions.open_path) return;
  // A pair removed since the menu was built has no folder: nothing to do, nothing to log.
  auto path = actions.local_path(pair_id);
  if (!path) return;
  if (auto opened = actions.open_path(*path); !opened)
    VESK_LOG(Warn, kLog, "open folder: {}", opened.error().display());
}

void show_settings(const TrayActions& actions) {
  if (actions.show_main_window) actions.show_main_window();
  if (actions.navigate) actions.navigate("settings");
}

void run_update(const TrayActions& actions) {
  if (actions.update) actions.update();
}

}  // namespace

namespace tray {

void on_menu_event(const TrayActions& actions, std::string_view id) {
  if (id == "open-app") {
    if (actions.show_main_window) actions.show_main_window();
  } else if (id == "open-web") {
    open_web(actions, "/");
  } else if (id == "settings") {
    show_settings(actions);
  } else if (id == "pause") {
    start(actions, toggle_pause);
  } else if (id == "sync") {
    start(actions, sync_now);
  } else if (id == "update") {
    start(actions, run_update);
  } else if (id == "quit") {
    start(actions, quit);
  } else if (id.size() >= kFolderPrefix.size() && id.starts_with(kFolderPrefix)) {
    open_folder(actions, std::string(id.substr(kFolderPrefix.size())));
  }
}

void open_web(const TrayActions& actions, std::string_view route) {
  if (!actions.server_url || !actions.open_url) return;
  auto server = actions.server_url();
  if (!server) return;
  // The configuration keeps the address without a trailing "/"; the route brings its own.
  if (auto opened = actions.open_url(*server + std::string(route)); !opened)
    VESK_LOG(Warn, kLog, "open {}: {}", route, opened.error().display());
}

void toggle_pause(const TrayActions& actions) {
  if (!actions.paused || !actions.set_paused) return;
  if (auto r = actions.set_paused(!actions.paused()); !r)
    VESK_LOG(Warn, kLog, "pause: {}", r.error().display());
}

void sync_now(const TrayActions& actions) {
  if (actions.sync_now) actions.sync_now();
}

void quit(const TrayActions& actions) {
  if (actions.shutdown) actions.shutdown();
  // The exit is asked for also when the engine did not stop in time.
  if (actions.exit) actions.exit(0);
}

}  // namespace tray
}  // namespace vesk
