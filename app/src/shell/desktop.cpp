#include "desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace vesk::shell {

namespace {

Error take(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return Error::other(std::move(text));
}

Result<void> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return fail(take(error));
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return fail(take(error));
  std::string out = uri;
  g_free(uri);
  return out;
}

// Desktop-entry quoting of one argument, then the escapes of a string value.
std::string quote_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// What the session makes of our autostart entry: whether its settings turned it off, and the
// program it starts (empty when there is no entry or no Exec to read).
struct AutostartView {
  bool off = false;
  std::string program;
};

AutostartView read_autostart() {
  AutostartView view;
  GKeyFile* key = g_key_file_new();
  if (g_key_file_load_from_file(key, autostart_file().c_str(), G_KEY_FILE_NONE, nullptr)) {
    const auto flag = [key](const char* name, bool unset) {
      if (!g_key_file_has_key(key, G_KEY_FILE_DESKTOP_GROUP, name, nullptr)) return unset;
      return g_key_file_get_boolean(key, G_KEY_FILE_DESKTOP_GROUP, name, nullptr) != FALSE;
    };
    // KDE's settings hide the entry; GNOME's turn off its own key.
    view.off = flag("Hidden", false) || !flag("X-GNOME-Autostart-enabled", true);
    gchar* exec = g_key_file_get_string(key, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv[0] != nullptr)
      view.program = argv[0];
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(key);
  return view;
}

}  // namespace

Result<void> open_url(std::string_view url) { return launch_uri(std::string(url).c_str()); }

Result<void> open_path(const std::filesystem::path& path) {
  VESK_ASSIGN(std::string uri, file_uri(path));
  return launch_uri(uri.c_str());
}

Result<void> reveal(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::io(ec.value()).context("can't find " + path.native()));
  VESK_ASSIGN(std::string uri, file_uri(real));

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (answer != nullptr) {
      g_variant_unref(answer);
      return {};
    }
  }
  if (error != nullptr) g_error_free(error);
  // No file manager on the bus: the folder that holds the item.
  return open_path(real.has_parent_path() ? real.parent_path() : real);
}

std::filesystem::path autostart_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : g_get_home_dir()) / ".config";
  }
  return base / "autostart" / "vesk-sync.desktop";
}

std::string autostart_exec(const std::filesystem::path& executable) {
  return quote_exec_argument(executable.native()) + " --background";
}

std::string autostart_entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vesk Sync\n"
         "Comment=Keeps your folders in step with your Vesk server\n"
         "Exec=" + autostart_exec(executable) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> autostart_enabled() {
  std::error_code ec;
  bool there = std::filesystem::exists(autostart_file(), ec);
  if (ec) return fail(Error::io(ec.value()).context("can't read the autostart folder"));
  return there && !read_autostart().off;
}

Result<void> enable_autostart(const std::filesystem::path& executable) {
  auto file = autostart_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(Error::io(ec.value()).context("can't create " + file.parent_path().native()));
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << autostart_entry(executable);
    out.flush();
    if (!out) return fail(Error::io(errno).context("can't write " + tmp.native()));
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail(Error::io(ec.value()).context("can't write " + file.native()));
  return {};
}

Result<bool> repair_autostart(const std::filesystem::path& executable) {
  const auto entry = read_autostart();
  // An entry the user turned off in the session's settings starts nothing either way: left so.
  if (entry.off || entry.program.empty() || ::access(entry.program.c_str(), X_OK) == 0) return false;
  VESK_TRY(enable_autostart(executable));
  return true;
}

Result<void> disable_autostart() {
  std::error_code ec;
  std::filesystem::remove(autostart_file(), ec);
  if (ec) return fail(Error::io(ec.value()).context("can't remove " + autostart_file().native()));
  return {};
}

void choose_folder(GtkWindow* parent, std::string_view title,
                   std::function<void(std::optional<std::filesystem::path>)> done,
                   const std::filesystem::path& start) {
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  std::string t(title);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(t.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  const std::string at = start.empty() ? std::string(g_get_home_dir()) : start.native();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), at.c_str());
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        std::optional<std::filesystem::path> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = std::filesystem::path(name);
            g_free(name);
          }
        }
        (*static_cast<Done*>(p))(std::move(path));
        g_object_unref(d);  // the reference the chooser was made with
      }),
      new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";

// The clicks of the notifications we showed, by the server's number for each (a server may reuse
// a number once its notification is gone: the latest wins). The bus subscription is ours, not
// libnotify's, so that a click reaches us whatever became of the notification object.
struct Clicks {
  std::mutex mutex;
  std::map<guint32, std::function<void()>> by_id;
  GDBusConnection* bus = nullptr;
};

Clicks& clicks() {
  static auto* c = new Clicks();  // lives as long as the bus subscription
  return *c;
}

// Only the notification server itself may say that one of ours was clicked.
bool from_server(GDBusConnection* bus, const gchar* sender) {
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kNotifications),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owner == nullptr) return false;
  const gchar* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  const bool same = g_strcmp0(name, sender) == 0;
  g_variant_unref(owner);
  return same;
}

void on_notification_signal(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                            const gchar* signal, GVariant* parameters, gpointer) {
  guint32 id = 0;
  std::function<void()> click;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (g_strcmp0(action, "default") != 0 || !from_server(bus, sender)) return;
    std::lock_guard lock(clicks().mutex);
    if (auto it = clicks().by_id.find(id); it != clicks().by_id.end()) click = it->second;
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(parameters, "(uu)", &id, nullptr);
    if (!from_server(bus, sender)) return;
    std::lock_guard lock(clicks().mutex);
    clicks().by_id.erase(id);
  }
  if (click) click();
}

// Subscribes once, on the default main context (the GTK main loop), where the clicks then run.
void watch_clicks() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    g_main_context_push_thread_default(nullptr);
    g_dbus_connection_signal_subscribe(bus, nullptr, kNotifications, nullptr, "/org/freedesktop/Notifications",
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, nullptr, nullptr);
    g_main_context_pop_thread_default(nullptr);
    clicks().bus = bus;  // kept for the life of the process, with the subscription
  });
}

}  // namespace

Result<void> notify(std::string_view title, std::string_view body, std::function<void()> on_click) {
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Vesk Sync"); });
  if (on_click) watch_clicks();
  std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  // The desktop groups, attributes and lets the user silence our notifications by the entry.
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kDesktopId));
  // Offered so that the server makes the notification clickable; the click itself comes through
  // our own subscription.
  if (on_click) notify_notification_add_action(n, "default", "Open Vesk Sync", +[](NotifyNotification*, char*, gpointer) {}, nullptr, nullptr);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  gint id = 0;
  if (ok) g_object_get(n, "id", &id, nullptr);
  g_object_unref(n);
  if (!ok) return fail(take(error));
  if (on_click && id > 0) {
    std::lock_guard lock(clicks().mutex);
    clicks().by_id[static_cast<guint32>(id)] = std::move(on_click);
  }
  return {};
}

}  // namespace vesk::shell
