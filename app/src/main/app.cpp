#include "app.hpp"

#include <span>

#include "api/http.hpp"
#include "app_handle.hpp"
#include "crash.hpp"
#include "logging.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "util/log.hpp"

namespace vesk::main {

namespace {

// The setup hook: the tray and the supervisor plug in here when they land (tray::build, then
// Supervisor::init, then the update task); until then only the window comes up.
Result<void> setup(AppHandle& app, bool background) {
  bool signed_in = false;  // Supervisor::signed_in once the supervisor is managed
  if (!(background && signed_in)) tray::show_main_window(app);
  return {};
}

void on_window_event(AppHandle& app, WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      app.hide_main_window();  // the window, its page and their state stay alive
      break;
    case WindowEvent::Focused:  // Supervisor::on_focus once the supervisor is managed
    case WindowEvent::FocusLost:
      break;
  }
}

void show_on_second_launch(AppHandle& app, const std::vector<std::string>&, const std::string&) {
  tray::show_main_window(app);
}

}  // namespace

int run(int argc, char** argv) {
  api::install_crypto();
  auto state_dir = app_state_dir();
  create_state_dir(state_dir);
  rotate_log(state_dir);
  init_logging(state_dir);
  install_panic_hook(state_dir);
  VESK_LOG(Info, "vesk_sync_app", "Vesk Sync {} starting", VESK_VERSION);
  bool background = background_flag(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));

  ShellHooks hooks;
  hooks.setup = [background](AppHandle& app) { return setup(app, background); };
  hooks.on_window_event = on_window_event;
  hooks.on_second_launch = show_on_second_launch;
  Shell shell(std::move(hooks));
  // GApplication reads its own options: only the program's name goes in ("--background" is ours).
  int status = shell.run(1, argv);
  if (shell.setup_error()) panic(shell.setup_error()->display());
  return status;
}

}  // namespace vesk::main
