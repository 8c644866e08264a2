#include "desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
  return there;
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

Result<void> disable_autostart() {
  std::error_code ec;
  std::filesystem::remove(autostart_file(), ec);
  if (ec) return fail(Error::io(ec.value()).context("can't remove " + autostart_file().native()));
  return {};
}

void choose_folder(GtkWindow* parent, std::string_view title,
                   std::function<void(std::optional<std::filesystem::path>)> done) {
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  std::string t(title);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(t.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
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

Result<void> notify(std::string_view title, std::string_view body) {
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Vesk Sync"); });
  std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) return fail(take(error));
  return {};
}

}  // namespace vesk::shell
