// The desktop shell: a GtkApplication whose unique name on the session bus makes a second launch
// hand its arguments to the running instance and end with 0; the window "main"; the worker pool;
// and the desktop facilities behind the AppHandle.
//
// Thread rule: run() on the main thread; the AppHandle operations from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "bridge.hpp"
#include "desktop.hpp"
#include "main_window.hpp"

namespace vesk {

struct ShellHooks {
  CommandHandler handler;                              // the page's commands
  std::function<Result<void>(AppHandle&)> setup;       // once, when the main loop is ready
  std::function<void(AppHandle&, WindowEvent)> on_window_event;
  std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> on_second_launch;
  // The display went away: the last thing that runs before the process ends (status 1).
  std::function<void()> display_lost;
};

class Shell final : public AppHandle {
 public:
  inline static constexpr const char* kAppId = shell::kDesktopId;

  explicit Shell(ShellHooks hooks, std::string app_id = kAppId);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the desktop's display for GTK; false when there is none to open (no desktop session).
  static bool display_available();
  // Runs the application until exit(); a second launch returns the first's answer (0) at once.
  int run(int argc, char** argv);
  // The error of a setup that failed (run then returned 101).
  const std::optional<Error>& setup_error() const { return setup_error_; }
  // True once no background task is queued or running; false when `wait` ran out first.
  bool tasks_settled(std::chrono::milliseconds wait);

  void emit(std::string_view event, const nlohmann::json& payload) override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  void spawn(std::function<void()> task) override;
  void run_on_main(std::function<void()> fn) override;
  void show_main_window() override;
  void hide_main_window() override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal(const std::filesystem::path& path) override;
  Result<bool> autostart_enabled() override;
  Result<void> enable_autostart() override;
  Result<void> disable_autostart() override;
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
  void exit(int code) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> setup_error_;
};

}  // namespace vesk
