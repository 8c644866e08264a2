// The panel's side of a status-notifier item, for the tray's tests: the programs a test starts
// (Xvfb, a private D-Bus session bus), a small watcher that takes the item's registration and reads
// and clicks its exported menu, and the helpers that turn the GTK main loop while a blocking bus
// call runs on a side thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_session.hpp"

namespace vesk::test {

// Hang guards only: the item lives in a sanitized program that may start slowly on a loaded
// machine. A side call may poll until kDeadline and then wait out one more bus call.
inline constexpr std::chrono::seconds kDeadline{60};
inline constexpr std::chrono::seconds kCallGuard{30};

// Starts argv with the write end of a pipe as its descriptor out_fd and reads its first line from
// it; empty when the program can't be started or says nothing before the deadline.
inline std::string start_and_read_line(std::vector<std::string> argv, int out_fd, Child& child) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  try {
    child = Child(argv, -1, fds[1], out_fd);
  } catch (const std::runtime_error&) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  close(fds[1]);
  std::string line;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  return {};
}

// One menu entry as the panel reads it from the exported menu.
struct MenuNode {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string type;
  std::string children_display;
  std::vector<MenuNode> children;
};

inline MenuNode parse_node(GVariant* v) {
  MenuNode n;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
  n.id = id;
  const char* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) n.label = s;
  if (g_variant_lookup(props, "type", "&s", &s)) n.type = s;
  if (g_variant_lookup(props, "children-display", "&s", &s)) n.children_display = s;
  gboolean b = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &b)) n.enabled = b;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuNode c = parse_node(child);
    g_variant_unref(child);
    g_variant_unref(boxed);
    n.children.push_back(std::move(c));
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return n;
}

// What a panel shows for a dbusmenu label: "_" marks the access key and is not shown, "__" is
// one "_".
inline std::string shown(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out.push_back(label[i]);
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out.push_back('_');
      ++i;
    }
  }
  return out;
}

inline std::string describe(const MenuNode& menu, int depth = 0) {
  std::ostringstream out;
  for (const auto& c : menu.children) {
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << c.id << " ["
        << (c.type.empty() ? c.label : c.type) << "]" << (c.enabled ? "" : " disabled") << "\n"
        << describe(c, depth + 1);
  }
  return out.str();
}

inline const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The panel's side: owns the watcher's name on its own connection, records the item that
// registers, and reads and clicks the item. Registration arrives on the main loop; the reads and
// clicks are blocking calls, made from a side thread.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      ADD_FAILURE() << "can't connect the watcher: " << error->message;
      g_error_free(error);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~FakeWatcher() { vanish(); }

  bool registered() const { return !item_bus_.empty(); }
  // Forgets the item, as when its program ended; the next one to register is taken.
  void forget() {
    item_bus_.clear();
    item_path_.clear();
  }
  // Refuses the next n registrations, as a watcher that is not ready yet would.
  void refuse(int n) { refusals_ = n; }
  // Whether it says that a host (a panel showing the items) is registered, and how often it was
  // asked.
  void set_host(bool host) { host_ = host; }
  int host_queries() const { return host_queries_; }
  int refused() const { return refused_; }
  const std::string& item_bus() const { return item_bus_; }
  const std::string& item_path() const { return item_path_; }

  // Ends the watcher, as when the panel goes away: its name leaves the bus.
  void vanish() {
    if (!conn_) return;
    // A call already queued on the main loop (the item's program asking while the test ends)
    // then gets an error instead of reaching a watcher that is gone.
    if (object_) g_dbus_connection_unregister_object(conn_, object_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    conn_ = nullptr;
    forget();
  }

  // Blocking reads and clicks: call from a side thread.
  std::map<std::string, std::string> item_properties(bool must_answer = true) {
    std::map<std::string, std::string> out;
    GVariant* reply = call(item_bus_, item_path_, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", must_answer);
    if (!reply) return out;
    GVariant* dict = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out[key] = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(reply);
    return out;
  }

  // The item's properties once it answers: an item that registered while the tray was making its
  // indicator again (a slow start on a loaded machine looks like a missed registration) is off
  // the bus until the new one is exported. Empty when it never answers before the hang guard.
  std::map<std::string, std::string> item_properties_once_there() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    auto props = item_properties(false);
    while (props.empty() && std::chrono::steady_clock::now() < until) props = item_properties(false);
    return props;
  }

  // The menu as exported; empty while the item has not exported it yet (a panel reads it again
  // when told the layout changed).
  MenuNode layout(const std::string& menu_path) {
    GVariant* reply =
        call(item_bus_, menu_path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", false);
    if (!reply) return {};
    GVariant* root = g_variant_get_child_value(reply, 1);
    MenuNode n = parse_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return n;
  }

  void click(const std::string& menu_path, int id) {
    GVariant* reply = call(item_bus_, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply) g_variant_unref(reply);
  }

 private:
  GVariant* call(const std::string& bus, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type, bool must_answer = true) {
    GError* error = nullptr;
    // The item may live in another process under the sanitizers on a loaded machine: a hang
    // guard, not a deadline.
    GVariant* reply = g_dbus_connection_call_sync(conn_, bus.c_str(), path.c_str(), iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(std::chrono::milliseconds(kCallGuard).count()),
                                                  nullptr, &error);
    if (!reply) {
      // A refused argument (an empty path) fails without an error.
      if (must_answer)
        ADD_FAILURE() << method << " on " << bus << path << ": " << (error ? error->message : "refused arguments");
      if (error) g_error_free(error);
    }
    return reply;
  }

  static void on_call(GDBusConnection* conn, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && self->refusals_ > 0) {
      --self->refusals_;
      ++self->refused_;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "not ready");
      return;
    }
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or a bus name.
      if (service[0] == '/') {
        self->item_bus_ = sender;
        self->item_path_ = service;
      } else {
        self->item_bus_ = service;
        self->item_path_ = "/StatusNotifierItem";
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) {
      ++self->host_queries_;
      return g_variant_new_boolean(self->host_);
    }
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::string item = self->item_bus_ + self->item_path_;
    const char* items[] = {item.c_str(), nullptr};
    return g_variant_new_strv(self->registered() ? items : nullptr, self->registered() ? 1 : 0);
  }

  GDBusConnection* conn_ = nullptr;
  guint object_ = 0;
  int refusals_ = 0;
  int refused_ = 0;
  bool host_ = true;
  int host_queries_ = 0;
  std::string item_bus_;
  std::string item_path_;
};

// Turns the main loop until pred holds; a 100 ms tick re-checks the hang guard.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::seconds guard = kDeadline) {
  auto until = std::chrono::steady_clock::now() + guard;
  guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// Runs a blocking bus call on a side thread while the main loop answers it.
template <class F>
auto side(F f) {
  std::atomic<bool> done = false;
  auto fut = std::async(std::launch::async, [&] {
    auto r = f();
    done = true;
    g_main_context_wakeup(nullptr);
    return r;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }, kDeadline + kCallGuard)) << "a bus call did not return";
  return fut.get();
}

}  // namespace vesk::test
