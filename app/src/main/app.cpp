#include "app.hpp"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "api/http.hpp"
#include "app_handle.hpp"
#include "commands.hpp"
#include "crash.hpp"
#include "desktop.hpp"
#include "logging.hpp"
#include "secret.hpp"
#include "shell.hpp"
#include "snapshot.hpp"
#include "startup.hpp"
#include "supervisor.hpp"
#include "tray.hpp"
#include "update/flows/flows.hpp"
#include "util/log.hpp"
#include "util/program.hpp"
#include "version.hpp"
#include "wiring.hpp"

namespace vesk::main {

namespace {

// The desktop entry's StartupWMClass.
constexpr const char* kWindowClass = "vesk-sync";

// How long an exit waits for background tasks before it leaves them.
constexpr std::chrono::seconds kTasksAtExit{2};

// What the process keeps between the shell's hooks: the supervisor, and the tray once built.
struct Managed {
  std::unique_ptr<Supervisor> sup;
  std::unique_ptr<TrayState> tray;
  std::atomic<TrayState*> shown_tray{nullptr};  // read by snapshots from any thread
  std::atomic<AppHandle*> app{nullptr};
  std::unique_ptr<update::Periodic> updates;
  int ending_signal = 0;  // main thread only
};

// SIGTERM, SIGINT and SIGHUP end the process by that signal, but only once the engine has
// stopped (no file or database write is cut off) and with no tray pictures left behind. A second
// signal while that runs ends it at once.
void end_on_termination_signals(Managed& m) {
  struct Ending {
    Managed* m;
    int sig;
  };
  static Ending endings[] = {{nullptr, SIGTERM}, {nullptr, SIGINT}, {nullptr, SIGHUP}};
  for (auto& e : endings) {
    e.m = &m;
    g_unix_signal_add(
        e.sig,
        +[](gpointer data) -> gboolean {
          const auto* ending = static_cast<const Ending*>(data);
          if (ending->m->ending_signal == 0) {
            ending->m->ending_signal = ending->sig;
            if (AppHandle* app = ending->m->app.load()) app->exit(0);
          }
          return G_SOURCE_REMOVE;
        },
        &e);
  }
}

// The process ends with the engine stopped, whatever holds the supervisor: after the stop wait
// and a little more it ends all the same.
void stop_engine_before_the_end(Supervisor& sup) {
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  std::thread([&sup, done] {
    sup.shutdown();
    done->set_value();
  }).detach();
  stopped.wait_for(sup.options().timings.stop_wait + std::chrono::seconds(2));
}

// A launch-at-login entry left naming a program that's gone (a build folder removed, a copy moved
// away) starts nothing at login: it names this one again.
void repair_autostart() {
  auto exe = program::running_executable();
  if (!exe) return;
  if (auto repaired = shell::repair_autostart(*exe); !repaired) {
    VESK_LOG(Warn, "vesk_sync_app", "can't repair the start at login entry: {}", repaired.error().display());
  } else if (*repaired) {
    VESK_LOG(Info, "vesk_sync_app", "the start at login entry named a program that's gone: it names {} now",
             exe->native());
  }
}

// The setup hook: the tray, the supervisor's start, the periodic update check, then the window
// unless started in the background while signed in.
Result<void> setup(Managed& m, AppHandle& app, bool background) {
  m.app = &app;
  VESK_ASSIGN(m.tray, tray::build(supervisor::tray_actions(app, *m.sup)));
  m.shown_tray = m.tray.get();
  end_on_termination_signals(m);
  repair_autostart();
  m.sup->init(app);
  m.updates = std::make_unique<update::Periodic>(app, *m.sup);
  if (!(background && m.sup->signed_in())) {
    tray::show_main_window(app);
  } else if (auto failed = m.sup->lock()->start_error) {
    // No window shows that syncing didn't start: the desktop tells it.
    if (auto shown = app.notify("Couldn't start syncing", supervisor::escape_markup(*failed)); !shown)
      VESK_LOG(Warn, "vesk_sync_app", "notification failed: {}", shown.error().display());
  }
  return {};
}

void on_window_event(Supervisor& sup, AppHandle& app, WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      app.hide_main_window();  // the window, its page and their state stay alive
      break;
    case WindowEvent::Focused:
      sup.on_focus(app);
      break;
    case WindowEvent::FocusLost:
      break;
  }
}

void show_on_second_launch(AppHandle& app, const std::vector<std::string>&, const std::string&) {
  tray::show_main_window(app);
}

SupervisorOptions supervisor_options(Managed& m) {
  SupervisorOptions o;
  o.load_token = [](const AgentConfig& c) { return secret::load_token(c.server_url, c.username); };
  o.store_token = [](const std::string& token, const AgentConfig& c) {
    return secret::store_token(token, c.server_url, c.username);
  };
  o.delete_token = [] { secret::delete_token(); };
  o.tray = [&m](const Snapshot& s) {
    tray::refresh(m.shown_tray.load(), tray::tray_status(supervisor::tray_snapshot(s)));
  };
  return o;
}

}  // namespace

int run(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  switch (early_option(args)) {
    case EarlyOption::Help:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case EarlyOption::Version:
      std::printf("Vesk Sync %s\n", std::string(app_version()).c_str());
      return 0;
    case EarlyOption::Run:
      break;
  }
  keep_out_of_core_dumps();
  api::install_crypto();
  auto state_dir = app_state_dir();
  create_state_dir(state_dir);
  rotate_log(state_dir);
  init_logging(state_dir);
  install_panic_hook(state_dir);
  VESK_LOG(Info, "vesk_sync_app", "Vesk Sync {} starting", app_version());
  bool background = background_flag(args);
  // The window's class (WM_CLASS) is the desktop entry's StartupWMClass, so that the desktop
  // puts the window with its launcher whatever the file started is called.
  g_set_prgname(kWindowClass);
  if (!Shell::display_available()) {
    VESK_LOG(Error, "vesk_sync_app", "no display: Vesk Sync needs a desktop session");
    std::fputs("vesk-sync: can't open a display: Vesk Sync needs a desktop session "
               "(DISPLAY or WAYLAND_DISPLAY); vesk-sync --help tells more\n",
               stderr);
    return 1;
  }

  Managed m;
  m.sup = std::make_unique<Supervisor>(state_dir, supervisor_options(m));
  ShellHooks hooks;
  hooks.handler = [&m](const std::string& name, const nlohmann::json& args, const Resolver& resolver) {
    AppHandle* app = m.app.load();
    return app != nullptr && commands::invoke_handler(*app, *m.sup, name, args, resolver);
  };
  hooks.setup = [&m, background](AppHandle& app) { return setup(m, app, background); };
  hooks.on_window_event = [&m](AppHandle& app, WindowEvent event) { on_window_event(*m.sup, app, event); };
  hooks.on_second_launch = show_on_second_launch;
  hooks.display_lost = [&m] {
    VESK_LOG(Warn, "vesk_sync_app", "lost the connection to the display: stopping");
    stop_engine_before_the_end(*m.sup);
    if (m.tray) m.tray->remove_pictures();
    flush_log();
  };
  auto shell = std::make_unique<Shell>(std::move(hooks));
  // GApplication reads its own options: only the program's name goes in ("--background" is ours).
  int status = shell->run(1, argv);
  if (shell->setup_error()) panic(shell->setup_error()->display());
  m.updates.reset();  // it uses the shell and the supervisor
  // The engine reports through the shell's tasks, which use the supervisor and the tray: the
  // engine stops first, then the shell with its tasks, then what they used.
  m.sup->shutdown();
  if (m.ending_signal != 0) {
    if (m.tray) m.tray->remove_pictures();
    flush_log();
    std::signal(m.ending_signal, SIG_DFL);
    std::raise(m.ending_signal);
  }
  // A task still waiting on the server (an account refresh, a folder listing) would hold the exit
  // until its time-out, and nothing it would finish is wanted any more.
  if (!shell->tasks_settled(kTasksAtExit)) {
    VESK_LOG(Info, "vesk_sync_app", "quitting while a background task is still running");
    if (m.tray) m.tray->remove_pictures();
    std::_Exit(status);
  }
  shell.reset();
  m.shown_tray = nullptr;
  m.tray.reset();
  m.sup.reset();
  return status;
}

}  // namespace vesk::main
