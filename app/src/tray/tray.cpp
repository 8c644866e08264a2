#include "tray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>

#include "animate.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk {

// Lets an indicator go. An indicator that missed the watcher is still held by the library, so it
// is disposed outright: that takes its objects off the bus, where a new one can take their place,
// and it no longer calls us.
static void drop_indicator(AppIndicator* indicator, void* ui) {
  g_signal_handlers_disconnect_by_data(indicator, ui);
  g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
}

// The GTK side of the tray: the indicator and the menu items that change. Main thread only.
struct TrayUi {
  TrayActions actions;
  std::string id;
  std::string icon;   // the picture's path last set
  std::string title;  // the title last set
  AppIndicator* indicator = nullptr;
  bool connected = false;  // registered with a panel's watcher
  int rebuilds = 0;
  guint check_timer = 0;
  guint watcher_watch = 0;
  guint host_timer = 0;
  GCancellable* host_query = nullptr;  // the question to the watcher in flight
  std::chrono::milliseconds host_grace{0};
  GtkWidget* menu = nullptr;
  GtkWidget* status_item = nullptr;
  GtkWidget* open_web_item = nullptr;
  GtkWidget* folders_item = nullptr;
  GtkWidget* folders_menu = nullptr;
  GtkWidget* pause_item = nullptr;
  GtkWidget* sync_item = nullptr;
  GtkWidget* update_item = nullptr;

  TrayUi() = default;
  TrayUi(const TrayUi&) = delete;
  TrayUi& operator=(const TrayUi&) = delete;

  // Drops a pending check for a host; an answer still on its way finds the query cancelled.
  void forget_host_check() {
    if (host_timer) g_source_remove(host_timer);
    host_timer = 0;
    if (host_query) {
      g_cancellable_cancel(host_query);
      g_object_unref(host_query);
      host_query = nullptr;
    }
  }
  ~TrayUi() {
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (check_timer) g_source_remove(check_timer);
    forget_host_check();
    if (indicator) drop_indicator(indicator, this);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

constexpr const char* kIdKey = "vesk-id";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kTitle = "Vesk Sync";
constexpr int kMaxRebuilds = 3;

// Writes pictures as PNG files into the private folder, alternating between two names so that a
// panel caching a picture by its name still sees the new one. One writer per thread.
class PictureFiles {
 public:
  PictureFiles(std::filesystem::path dir, std::array<std::uint8_t, 3> colour, std::array<std::uint8_t, 3> edge)
      : dir_(std::move(dir)), colour_(colour), edge_(edge) {}

  Result<std::filesystem::path> write(const Rgba& rgba) {
    std::string png = icons::encode_png(icons::edged(rgba, colour_, edge_), Canvas::kSize, Canvas::kSize);
    if (png.empty()) return fail(Error::other("can't encode the tray picture"));
    auto path = dir_ / fmt::format("tray-{}.png", next_);
    auto tmp = dir_ / fmt::format("tray-{}.png.tmp", next_);
    next_ ^= 1;
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      if (!out.flush()) return fail(Error::io(errno, "can't write " + tmp.string()));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(Error::io(ec.value(), "can't write " + path.string()));
    return path;
  }

 private:
  std::filesystem::path dir_;
  std::array<std::uint8_t, 3> colour_;
  std::array<std::uint8_t, 3> edge_;
  int next_ = 0;
};

// Runs op on the main loop with the UI, unless the tray is gone by then. Changes queued from one
// thread run in the order they were queued.
void post(std::weak_ptr<TrayUi> ui, std::function<void(TrayUi&)> op) {
  using Box = std::pair<std::weak_ptr<TrayUi>, std::function<void(TrayUi&)>>;
  auto* box = new Box(std::move(ui), std::move(op));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* b = static_cast<Box*>(p);
        if (auto live = b->first.lock()) b->second(*live);
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<Box*>(p); });
}

void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id) tray::on_menu_event(static_cast<TrayUi*>(data)->actions, id);
}

GtkWidget* add_item(TrayUi& ui, GtkWidget* menu, const std::string& id, const std::string& label,
                    bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id.c_str()), g_free);
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), &ui);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

void add_separator(GtkWidget* menu) {
  GtkWidget* sep = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
  gtk_widget_show(sep);
}

void build_menu(TrayUi& ui) {
  ui.menu = gtk_menu_new();
  g_object_ref_sink(ui.menu);
  ui.status_item = add_item(ui, ui.menu, "status", "Starting\u2026", false);
  add_separator(ui.menu);
  add_item(ui, ui.menu, "open-app", "Open Vesk Sync", true);
  ui.open_web_item = add_item(ui, ui.menu, "open-web", "Open Vesk on the web", false);
  ui.folders_item = add_item(ui, ui.menu, "folders", "Open folder", false);
  ui.folders_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(ui.folders_item), ui.folders_menu);
  add_separator(ui.menu);
  ui.pause_item = add_item(ui, ui.menu, "pause", "Pause syncing", false);
  ui.sync_item = add_item(ui, ui.menu, "sync", "Sync now", false);
  add_separator(ui.menu);
  ui.update_item = add_item(ui, ui.menu, "update", "Check for updates", false);
  add_item(ui, ui.menu, "settings", "Settings\u2026", true);
  add_item(ui, ui.menu, "quit", "Quit Vesk Sync", true);
}

void rebuild_folders(TrayUi& ui, const std::vector<std::pair<std::string, std::filesystem::path>>& folders) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(ui.folders_menu));
  for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
  for (const auto& [id, path] : folders)
    add_item(ui, ui.folders_menu, "folder:" + id, tray::folder_name(path), true);
  gtk_widget_set_sensitive(ui.folders_item, !folders.empty());
}

void set_picture(TrayUi& ui, const std::filesystem::path& path) {
  ui.icon = path.string();
  app_indicator_set_icon_full(ui.indicator, ui.icon.c_str(), kTitle);
}

void set_title(TrayUi& ui, std::string title) {
  ui.title = std::move(title);
  app_indicator_set_title(ui.indicator, ui.title.c_str());
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<TrayUi*>(data)->connected = connected;
}

void make_indicator(TrayUi& ui) {
  ui.connected = false;
  ui.indicator = app_indicator_new(ui.id.c_str(), ui.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(ui.indicator, "connection-changed", G_CALLBACK(on_connection_changed), &ui);
  app_indicator_set_title(ui.indicator, ui.title.c_str());
  app_indicator_set_menu(ui.indicator, GTK_MENU(ui.menu));
  app_indicator_set_status(ui.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// The icon can't be seen although a watcher is there: the window comes forward instead.
void show_instead(TrayUi& ui, const char* why) {
  VESK_LOG(Info, "vesk_sync_app::tray", "{}: showing the window", why);
  if (ui.actions.show_main_window) ui.actions.show_main_window();
}

// The indicator library asks the panel's watcher for a proxy as soon as it sees the watcher's
// name, on a bus connection it may not have received yet; when the name is seen first (a busy
// login), the item never registers until the watcher restarts. A panel is there but the item is
// not shown: make the indicator again, a few times at most, then show the window.
gboolean check_registration(gpointer data) {
  auto& ui = *static_cast<TrayUi*>(data);
  if (ui.connected || !watcher_present()) {
    ui.check_timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (ui.rebuilds >= kMaxRebuilds) {
    ui.check_timer = 0;
    // The indicator may still register later (the tray then works as usual), but until then
    // nothing shows it.
    show_instead(ui, "the status-notifier watcher never took the tray item");
    return G_SOURCE_REMOVE;
  }
  ++ui.rebuilds;
  drop_indicator(ui.indicator, &ui);
  make_indicator(ui);
  return G_SOURCE_CONTINUE;
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the tray, or this watcher, is gone: data may be too
    return;
  }
  auto& ui = *static_cast<TrayUi*>(data);
  g_clear_object(&ui.host_query);
  gboolean host = FALSE;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    VESK_LOG(Info, "vesk_sync_app::tray", "the status-notifier watcher didn't say whether a panel shows items: {}",
             error != nullptr ? error->message : "no answer");
  }
  if (error != nullptr) g_error_free(error);
  // A watcher that can't say counts as one without a host: the window is the safe side.
  if (!host) {
    show_instead(ui, "no panel shows status-notifier items");
  } else {
    VESK_LOG(Info, "vesk_sync_app::tray", "a panel shows status-notifier items");
  }
}

// A watcher without a host (a panel) takes items that nobody shows.
gboolean check_host(gpointer data) {
  auto& ui = *static_cast<TrayUi*>(data);
  ui.host_timer = 0;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return G_SOURCE_REMOVE;
  ui.host_query = g_cancellable_new();
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, ui.host_query, on_host_answer, &ui);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

// A watcher is there (at start, or a new one): whether a panel shows its items is asked after the
// grace in which a panel's host registers with it.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& ui = *static_cast<TrayUi*>(data);
  ui.forget_host_check();
  ui.host_timer = g_timeout_add(static_cast<guint>(ui.host_grace.count()), check_host, &ui);
}

// No panel shows tray items (stock GNOME without an extension, or the panel went away): the
// window comes forward instead, or the running application couldn't be reached at all.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& ui = *static_cast<TrayUi*>(data);
  ui.connected = false;
  ui.forget_host_check();
  VESK_LOG(Info, "vesk_sync_app::tray", "no status-notifier watcher on the session bus: showing the window");
  if (ui.actions.show_main_window) ui.actions.show_main_window();
}

}  // namespace

TrayState::~TrayState() {
  if (animation_.joinable()) {
    animation_.request_stop();
    animation_.join();
  }
  ui_.reset();
}

void TrayState::remove_pictures() { pictures_.remove(); }

IconKind TrayState::kind() const {
  std::lock_guard lock(kind_lock);
  return shown_kind;
}

namespace tray {

Result<std::unique_ptr<TrayState>> build(TrayActions actions, TrayOptions options) {
  if (!gdk_display_get_default()) return fail(Error::other("can't build the tray: no display"));
  std::unique_ptr<TrayState> state(new TrayState());
  VESK_ASSIGN(state->pictures_, tray::PictureDir::make(options.runtime_dir));

  auto ui = std::make_shared<TrayUi>();
  ui->actions = std::move(actions);
  build_menu(*ui);

  PictureFiles files(state->pictures_.path(), options.colour, options.edge);
  VESK_ASSIGN(auto first, files.write(icons::paint(IconKind::SignedOut, 0)));
  ui->id = options.id;
  ui->icon = first.string();
  ui->title = kTitle;
  make_indicator(*ui);
  if (!ui->indicator) return fail(Error::other("can't create the tray indicator"));
  ui->host_grace = options.host_grace;
  ui->check_timer = g_timeout_add(static_cast<guint>(options.registration_check.count()), check_registration, ui.get());
  // Vanished: called once at start when no watcher is there, then whenever one goes away; the
  // indicator registers again by itself when one appears.
  ui->watcher_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, ui.get(), nullptr);
  state->ui_ = ui;

  std::weak_ptr<TrayUi> weak = ui;
  TrayState* raw = state.get();
  try {
    state->animation_ = std::jthread([raw, weak, files = std::move(files)](std::stop_token stop) mutable {
      thread::set_name("tray-icon");
      IconAnimator animator([raw] { return std::optional<IconKind>(raw->kind()); },
                            [&files, weak](const Rgba& rgba) {
                              // A picture that can't be written is dropped; the next one follows.
                              if (auto path = files.write(rgba))
                                post(weak, [p = *path](TrayUi& ui) { set_picture(ui, p); });
                            });
      tray::animate(animator, tray::stoppable_sleeper(stop));
    });
  } catch (const std::system_error& e) {
    return fail(Error::other(std::string("can't start the tray's animation thread: ") + e.what()));
  }
  return state;
}

void refresh(TrayState* state, const TrayStatus& status) {
  if (!state) return;
  std::weak_ptr<TrayUi> ui = state->ui_;
  {
    std::lock_guard lock(state->kind_lock);
    state->shown_kind = status.icon_kind;  // the animation thread changes the picture
  }
  // Each change is queued under its cache's lock, so the main loop applies the values in the order
  // in which refreshes took the lock.
  {
    std::lock_guard lock(state->text_lock);
    if (status.status_text != state->shown_text) {
      post(ui, [text = status.status_text](TrayUi& u) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(u.status_item), text.c_str());
        set_title(u, fmt::format("{}: {}", kTitle, text));
      });
      state->shown_text = status.status_text;
    }
  }
  post(ui, [web = status.server_url.has_value(), signed_in = status.signed_in,
            paused = status.paused, retry = status.retry](TrayUi& u) {
    gtk_widget_set_sensitive(u.open_web_item, web);
    gtk_widget_set_sensitive(u.pause_item, signed_in);
    gtk_widget_set_sensitive(u.sync_item, retry || (signed_in && !paused));
    gtk_menu_item_set_label(GTK_MENU_ITEM(u.sync_item), retry ? "Retry" : "Sync now");
  });
  {
    std::lock_guard lock(state->update_lock);
    std::pair<std::string, bool> update{status.update_label, status.update_enabled};
    if (update != state->shown_update) {
      post(ui, [update](TrayUi& u) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(u.update_item), update.first.c_str());
        gtk_widget_set_sensitive(u.update_item, update.second);
      });
      state->shown_update = std::move(update);
    }
  }
  post(ui, [paused = status.paused](TrayUi& u) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(u.pause_item), paused ? "Resume syncing" : "Pause syncing");
  });
  {
    std::lock_guard lock(state->folders_lock);
    if (!same_folders(status.folders, state->shown_folders)) {
      post(ui, [folders = status.folders](TrayUi& u) { rebuild_folders(u, folders); });
      state->shown_folders = status.folders;
    }
  }
}

}  // namespace tray
}  // namespace vesk
