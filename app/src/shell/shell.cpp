/*
 * Runs the GTK application and carries calls from other threads onto its main loop. run() connects
 * two signals: startup builds the window in the first instance, then command-line runs the setup
 * hook once and hands later launches to on_second_launch. Window calls and exit() travel as
 * closures through run_on_main, while background tasks go to the pool. A failed setup and exit()
 * end the loop the same way, leaving in exit_code what run() returns.
 */
#include "shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <future>

#include "desktop.hpp"
#include "display_lost.hpp"
#include "util/log.hpp"
#include "util/program.hpp"
#include "worker_pool.hpp"

namespace vesk {

namespace tray {
void show_main_window(AppHandle& app) { app.show_main_window(); }
}  // namespace tray

struct Shell::Impl {
  Shell* self;
  ShellHooks hooks;
  std::string app_id;
  GtkApplication* app = nullptr;
  std::unique_ptr<MainWindow> window;
  WorkerPool pool;
  int exit_code = 0;
  bool set_up = false;

  static void on_startup(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    g_application_hold(G_APPLICATION(impl->app));  // the window is often hidden: keep running
    if (impl->hooks.display_lost) shell::on_display_lost(impl->hooks.display_lost);
    WindowHooks wh;
    wh.handler = impl->hooks.handler;
    wh.open_link = [impl](const std::string& url) {
      if (auto r = shell::open_url(url); !r) {
        VESK_LOG(Warn, "vesk_sync_app::shell", "open {}: {}", url, r.error().display());
      }
    };
    wh.on_event = [impl](WindowEvent e) {
      if (impl->hooks.on_window_event) impl->hooks.on_window_event(*impl->self, e);
    };
    impl->window = std::make_unique<MainWindow>(std::move(wh), impl->app);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The first launch's own command line comes after startup, so the window already exists when
    // setup runs. Command lines from later processes fall through to the second-launch hook.
    if (!g_application_command_line_get_is_remote(cmdline) && !impl->set_up) {
      impl->set_up = true;
      if (impl->hooks.setup) {
        if (auto r = impl->hooks.setup(*impl->self); !r) {
          impl->self->setup_error_ = r.error();
          // g_application_run reports the 0 returned below, so run() falls back to this 101. The
          // release undoes the hold taken in on_startup.
          impl->exit_code = 101;
          g_application_release(G_APPLICATION(impl->app));
          g_application_quit(G_APPLICATION(impl->app));
        }
      }
      return 0;
    }
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (impl->hooks.on_second_launch) impl->hooks.on_second_launch(*impl->self, args, cwd != nullptr ? cwd : "");
    // Becomes the exit status of the second process.
    return 0;
  }
};

Shell::Shell(ShellHooks hooks, std::string app_id) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->hooks = std::move(hooks);
  impl_->app_id = std::move(app_id);
}

Shell::~Shell() {
  // The window goes while the application it was made with is still referenced. The pool is a
  // member of Impl, so its workers are joined only after this body, when a queued task may still
  // run.
  impl_->window.reset();
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

bool Shell::display_available() { return gtk_init_check(nullptr, nullptr); }

int Shell::run(int argc, char** argv) {
  impl_->app = gtk_application_new(impl_->app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  return status != 0 ? status : impl_->exit_code;
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  // The closure can run after emit has returned, so it owns copies of the name and the payload.
  // The window is tested when the closure runs, not when it is queued.
  run_on_main([this, name = std::string(event), payload] {
    if (impl_->window) impl_->window->emit(name, payload);
  });
}

// A click on a notification brings the window ("Open it to sign in again" says so).
Result<void> Shell::notify(std::string_view title, std::string_view body) {
  return shell::notify(title, body, [this] { show_main_window(); });
}

void Shell::spawn(std::function<void()> task) { impl_->pool.spawn(std::move(task)); }

bool Shell::tasks_settled(std::chrono::milliseconds wait) { return impl_->pool.settled(wait); }

// A call on the main thread is queued too and doesn't run fn at once. GLib carries a single plain
// pointer, hence the heap copy; the destroy callback frees it after its one run, or when the
// source is dropped without running. The shared priority keeps closures in the order they were
// queued.
void Shell::run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Shell::show_main_window() {
  run_on_main([this] {
    if (impl_->window) impl_->window->show();
  });
}

void Shell::hide_main_window() {
  run_on_main([this] {
    if (impl_->window) impl_->window->hide();
  });
}

Result<void> Shell::open_url(std::string_view url) { return shell::open_url(url); }
Result<void> Shell::open_path(const std::filesystem::path& path) { return shell::open_path(path); }
Result<void> Shell::reveal(const std::filesystem::path& path) { return shell::reveal(path); }
Result<bool> Shell::autostart_enabled() { return shell::autostart_enabled(); }

Result<void> Shell::enable_autostart() {
  // After a package upgrade the running file is gone: the entry names the new one in its place.
  VESK_ASSIGN(auto exe, program::running_executable());
  return shell::enable_autostart(exe);
}

Result<void> Shell::disable_autostart() { return shell::disable_autostart(); }

std::optional<std::filesystem::path> Shell::pick_folder(std::string_view title) {
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = chosen->get_future();
  run_on_main([this, chosen, t = std::string(title)] {
    GtkWindow* parent = impl_->window ? GTK_WINDOW(impl_->window->widget()) : nullptr;
    shell::choose_folder(parent, t, [chosen](std::optional<std::filesystem::path> path) {
      chosen->set_value(std::move(path));
    });
  });
  // Blocks until the dialog's callback sets the value, so the caller must be on a thread other
  // than the main one: the closure that opens the dialog needs the main loop to turn.
  return answer.get();
}

void Shell::exit(int code) {
  run_on_main([this, code] {
    // Set on the main thread before the quit, so run() reads the final value once the loop has
    // ended.
    impl_->exit_code = code;
    g_application_release(G_APPLICATION(impl_->app));
    g_application_quit(G_APPLICATION(impl_->app));
  });
}

}  // namespace vesk
