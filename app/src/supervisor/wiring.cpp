/*
 * Binds the tray's actions to the supervisor and the desktop through closures that hold both by
 * reference, so both must outlive the actions. Quitting needs `shutdown` before `exit`, which only
 * checks whether the stopped engine's thread still runs.
 */
#include "wiring.hpp"

#include <cstdio>
#include <cstdlib>

#include "update/flows/tray_update.hpp"
#include "util/log.hpp"

namespace vesk::supervisor {

TrayActions tray_actions(AppHandle& app, Supervisor& sup) {
  TrayActions a;
  a.show_main_window = [&app] { app.show_main_window(); };
  a.navigate = [&app](std::string_view page) { app.emit("navigate", std::string(page)); };
  a.open_path = [&app](const std::filesystem::path& p) { return app.open_path(p); };
  a.open_url = [&app](const std::string& url) { return app.open_url(url); };
  a.server_url = [&sup] { return sup.server_url(); };
  a.local_path = [&sup](const std::string& pair_id) { return sup.local_path(pair_id, ""); };
  a.paused = [&sup] { return sup.paused(); };
  a.set_paused = [&app, &sup](bool paused) { return sup.set_paused(app, paused); };
  // After a failed start the sync item is the Retry: the engine starts again.
  a.sync_now = [&app, &sup] {
    // The command also fails when the engine's loop has ended, and retry_start then replaces that
    // engine. Its result can be dropped because it logs the failure and publishes the start error
    // itself.
    if (!sup.command_engine(Command{Command::SyncNow{}}) && sup.signed_in()) (void)sup.retry_start(app);
  };
  a.shutdown = [&sup] { sup.shutdown(); };
  a.exit = [&app, &sup](int code) { exit_after_shutdown(app, sup, code); };
  a.update = [&app, &sup] { tray::update(app, sup); };
  a.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  return a;
}

void exit_after_shutdown(AppHandle& app, Supervisor& sup, int code) {
  if (sup.engine_thread_lingers()) {
    VESK_LOG(Info, kLog, "quitting while the sync engine is still stopping");
    // _Exit flushes no stdio buffers and skips ~Supervisor, which would join the lingering thread
    // without a time limit.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  app.exit(code);
}

}  // namespace vesk::supervisor
