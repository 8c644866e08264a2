// A D-Bus service of the test's own (the notification server, the file manager): owns a name on
// the current session bus, answers the methods it is given from a thread of its own, and
// records every call as "Method(arguments as GVariant text)".
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// The constructor starts a thread that runs serve(): it connects to the bus, registers the object,
// asks for the name, then turns a main loop of its own until the destructor quits it. GLib
// delivers method calls to that loop, so on_call and the given methods run on the service's thread
// while the test reads calls_ from another; mutex_ guards calls_, bus_, owned_ and failed_, and
// changed_ announces both the start's outcome and each new call.
class FakeBusService {
 public:
  // Answers a call's parameters with its return value (nullptr for none).
  using Method = std::function<GVariant*(GVariant* parameters)>;

  // Returns only after serve() has reported its outcome, so a test can start a client right
  // afterwards.
  FakeBusService(std::string name, std::string path, std::string introspection, std::map<std::string, Method> methods)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(introspection)), methods_(std::move(methods)) {
    // Started in the body rather than in the initialiser list: mutex_, changed_ and the flags are
    // declared after thread_ and must exist before serve() touches them.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return owned_ || failed_; }) || failed_) {
      throw std::runtime_error("the fake service couldn't own " + name_);
    }
  }
  // serve() uses the members until it returns, so the thread is joined before they are destroyed.
  ~FakeBusService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Emits a signal of the service's interface from its object to every listener.
  bool emit(const std::string& interface, const std::string& signal, GVariant* parameters) {
    // Held across the emit and the flush: serve() has to take it to clear bus_ before closing the
    // connection, so the connection can't go away in between.
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return false;
    // Emitting only queues the message; the flush blocks until it has been written out, so true
    // means that the signal has left this process.
    return g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), interface.c_str(), signal.c_str(), parameters,
                                         nullptr) != 0 &&
           g_dbus_connection_flush_sync(bus_, nullptr, nullptr) != 0;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until at least n calls arrived (a hang guard of 20 s, not a timing).
  std::vector<std::string> wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored: when the guard runs out the caller gets the shorter list
    // and has to check its size.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  // Runs on the service's thread for methods the XML declares; GDBus itself rejects others, and
  // arguments of the wrong types, before they get here.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    // Without type annotations, so CloseNotification for id 7 is recorded as
    // "CloseNotification(7,)"; tests match on this text.
    gchar* text = g_variant_print(parameters, FALSE);
    {
      // Recorded before the answer is sent, so a client that has its reply finds its call in
      // calls() already. The lock ends before the method runs, which leaves a method free to call
      // calls() or emit().
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(method) + text);
    }
    g_free(text);
    self->changed_.notify_all();
    auto it = self->methods_.find(method);
    // A method that the XML declares but the map lacks is still recorded, then answered with an
    // error.
    if (it == self->methods_.end()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, it->second(parameters));
  }

  void serve() {
    // GLib dispatches an object's calls in the context that was the thread's default at
    // registration, so this one is pushed before the object is registered. Otherwise the calls
    // would go to the global default context, which the loop here doesn't turn.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own instead of the shared one from g_bus_get_sync: closing it at the end
    // affects nobody else in the process.
    GDBusConnection* bus = address == nullptr ? nullptr
                                              : g_dbus_connection_new_for_address_sync(
                                                    address,
                                                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                    nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), &error);
    bool ok = bus != nullptr && info != nullptr;
    if (ok) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name finds the object
      // behind it. Only the first interface in the XML is served.
      ok = g_dbus_connection_register_object(bus, path_.c_str(), info->interfaces[0], &vtable, this, nullptr, &error) != 0;
    }
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      ok = r != nullptr;
      if (r != nullptr) g_variant_unref(r);
    }
    if (error != nullptr) g_error_free(error);
    {
      // Both flags change under the lock together with bus_, so the constructor wakes to a
      // finished outcome and emit() works as soon as it returns.
      std::lock_guard lock(mutex_);
      owned_ = ok;
      failed_ = !ok;
      if (ok) bus_ = bus;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    {
      // Cleared before the connection is closed: from here on emit() returns false instead of
      // using a dying connection.
      std::lock_guard lock(mutex_);
      bus_ = nullptr;
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) {
      // The bus releases a connection's names when it closes, so a later service can take the same
      // name.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string name_, path_, xml_;
  std::map<std::string, Method> methods_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // while the service runs
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool owned_ = false;
  bool failed_ = false;
};

// The notification server's side that libnotify talks to.
inline FakeBusService fake_notification_server() {
  static const char* xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";
  // Built directly in the caller's variable: the class can't be moved because of its mutex, and
  // its thread holds a pointer to it. Notify gives each notification the id 7, so ids don't tell
  // notifications apart.
  return FakeBusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", xml,
                        {{"GetCapabilities", [](GVariant*) { return g_variant_new_parsed("(@as ['body'],)"); }},
                         {"Notify", [](GVariant*) { return g_variant_new("(u)", 7u); }},
                         {"CloseNotification", [](GVariant*) -> GVariant* { return nullptr; }},
                         {"GetServerInformation",
                          [](GVariant*) { return g_variant_new("(ssss)", "fake", "vesk-tests", "1", "1.2"); }}});
}

// The file manager's ShowItems, which "reveal" asks for.
inline FakeBusService fake_file_manager() {
  static const char* xml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";
  // ShowFolders is declared but has no answer: a call to it is recorded and gets the UnknownMethod
  // error.
  return FakeBusService("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", xml,
                        {{"ShowItems", [](GVariant*) -> GVariant* { return nullptr; }}});
}

}  // namespace vesk::test
