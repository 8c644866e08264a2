#include <fcntl.h>
#include <gio/gio.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "shell.hpp"
#include "update/flows/flows.hpp"
#include "update/package.hpp"
#include "util/log.hpp"

namespace vesk::update {

namespace {

// True once nobody on the session bus owns `name`, asked over a connection of its own; false
// when the bus can't be asked or the wait runs out.
bool await_name_released(const char* name, std::chrono::milliseconds wait) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return false;
  GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (probe == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool released = false;
  while (!released && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = g_dbus_connection_call_sync(
        probe, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply == nullptr) break;
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    released = owned == FALSE;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_dbus_connection_close_sync(probe, nullptr, nullptr);
  g_object_unref(probe);
  return released;
}

// For kernels without close_range: every descriptor above the standard three, one by one.
void mark_all_close_on_exec() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().native();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2)
      fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Result<void> replace_process(const std::filesystem::path& executable) {
  VESK_ASSIGN(auto args, process_arguments());
  // The single-instance name goes with the session bus connection that holds it: the new
  // process must own it, or it would find itself "already running" and end.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!await_name_released(Shell::kAppId, std::chrono::seconds(5)))
      VESK_LOG(Warn, kLog, "the single-instance name is still held; restarting all the same");
  }
  // Only the new process's own descriptors: nothing of this one (state.db, app.log, sockets)
  // stays open across the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) mark_all_close_on_exec();
  return restart(executable, args);
}

}  // namespace vesk::update
