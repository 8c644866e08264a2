// What the supervisor and the tray reach of the desktop shell, from any thread: events to the
// page, notifications, the worker pool, the main window, and the desktop's facilities (opener,
// launch at login, folder chooser). The real one is the Shell; tests use a recording one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace vesk {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the page; a failed emission is dropped.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Shows a desktop notification; the error's text is for the caller's log.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
  // Runs a task on the shell's worker pool, detached. Tasks may block.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs fn on the main thread, from the main loop.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Unminimises, shows and focuses the window "main"; each step's failure is ignored.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;

  virtual Result<void> open_url(std::string_view url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows the item selected in its folder (the file manager), else opens the folder.
  virtual Result<void> reveal(const std::filesystem::path& path) = 0;

  // Launch at login, with the one argument "--background".
  virtual Result<bool> autostart_enabled() = 0;
  virtual Result<void> enable_autostart() = 0;
  virtual Result<void> disable_autostart() = 0;

  // The folder the user picked, nothing when cancelled. Blocks until the user answers: call it
  // from a worker, never from the main thread.
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;

  // Ends the main loop; the shell's run returns code.
  virtual void exit(int code) = 0;
};

namespace tray {

// Brings the settings window to the front (the tray's "open" item, a second launch, an update).
void show_main_window(AppHandle& app);

}  // namespace tray

}  // namespace vesk
