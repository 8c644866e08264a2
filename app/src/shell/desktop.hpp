// The desktop's facilities, on freedesktop standards: the opener (GIO's default handlers; reveal
// through the file manager's D-Bus interface, else the folder is opened), launch at login (an XDG
// autostart entry) and notifications (libnotify).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vesk::shell {

// The installed desktop entry's id (its file's name without ".desktop"), which is also the
// application's id: desktops match windows and notifications to the entry by it.
inline constexpr const char* kDesktopId = "com.veskapp.vesk.sync";

Result<void> open_url(std::string_view url);
Result<void> open_path(const std::filesystem::path& path);
// Resolves the path on disk, then asks org.freedesktop.FileManager1 to show it selected; when no
// file manager answers, opens the folder that holds it.
Result<void> reveal(const std::filesystem::path& path);

// "$XDG_CONFIG_HOME/autostart/vesk-sync.desktop" ($HOME/.config when unset).
std::filesystem::path autostart_file();
// The entry's text; Exec quotes the executable by the desktop-entry rules.
std::string autostart_entry(const std::filesystem::path& executable);
// The Exec value for the executable and the one argument "--background".
std::string autostart_exec(const std::filesystem::path& executable);
// On when the entry is there and the session's settings (KDE's Hidden, GNOME's own key) haven't
// turned it off.
Result<bool> autostart_enabled();
Result<void> enable_autostart(const std::filesystem::path& executable);
Result<void> disable_autostart();
// An entry whose program is gone (a build folder removed, a program moved away) starts nothing
// at login while the window still shows start at login on: it is written again for
// `executable`. True when it was; an entry turned off in the session's settings is left alone.
Result<bool> repair_autostart(const std::filesystem::path& executable);

// Shows the folder chooser (GtkFileChooserNative: the desktop's portal when there is one),
// modal over parent when given, open at `start` (the home folder when empty; GTK's own start is its
// "Recent" view, where a typed path goes nowhere); done gets the chosen folder, or nothing when
// the user cancels. Main thread only.
void choose_folder(GtkWindow* parent, std::string_view title,
                   std::function<void(std::optional<std::filesystem::path>)> done,
                   const std::filesystem::path& start = {});

// Shows a notification with a title and a body (sent as given: the caller escapes markup), named
// as ours by the desktop entry. A click on it (its default action) runs on_click on the main
// loop, when one is given.
Result<void> notify(std::string_view title, std::string_view body, std::function<void()> on_click = {});

}  // namespace vesk::shell
