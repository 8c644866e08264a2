/*
 * Connects to a Unix socket named by an environment variable and runs in the view each script that
 * arrives there, one JSON object per line, with one JSON line back for each. attach opens the
 * connection and starts the reading; on_line starts a script and at once reads on, and
 * on_script_done answers. Scripts can therefore overlap, and answers come in the order they
 * finish. All of it runs on the main loop, so the reference count needs no lock.
 */
#include "page_hook.hpp"

#ifdef NDEBUG
#error "the page hook runs any script with the page's bridge: test builds only"
#endif

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/error.hpp"
#include "util/log.hpp"

namespace vesk::page_hook {

namespace {

constexpr const char* kTarget = "vesk_sync_app::shell";

// Held by the reading loop and by each script still running; the last one frees it.
struct Hook {
  int refs = 1;
  WebKitWebView* view = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
};

// With two scripts running refs is 3; the end of input makes it 2, and the second script to finish
// makes it 0 and frees the hook.
void release(Hook* hook) {
  if (--hook->refs > 0) return;
  g_object_unref(hook->input);
  g_object_unref(hook->connection);
  g_object_unref(hook->view);
  delete hook;
}

// The compact dump escapes line breaks inside strings, so the one added here is the message's only
// one and marks its end. The write blocks until all is sent; a failure is just logged.
void answer(Hook* hook, const nlohmann::json& reply) {
  std::string line = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(hook->connection));
  GError* error = nullptr;
  if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, &error)) {
    VESK_LOG(Warn, kTarget, "page hook: can't answer: {}", error->message);
    g_error_free(error);
  }
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* hook = static_cast<Hook*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer(hook, {{"ok", false}, {"error", error != nullptr ? error->message : "the script failed"}});
    if (error != nullptr) g_error_free(error);
    release(hook);
    return;
  }
  // The value stays null when the script returns nothing, or something without a JSON form; that
  // still counts as ok.
  nlohmann::json reply{{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      auto parsed = nlohmann::json::parse(json, nullptr, false);
      if (!parsed.is_discarded()) reply["value"] = std::move(parsed);
      g_free(json);
    }
  }
  g_object_unref(value);
  answer(hook, reply);
  release(hook);
}

void read_next(Hook* hook);

// End of input and a read error both give a null line and end the loop, which gives up its
// reference. A malformed request is answered with an error and reading goes on.
void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* hook = static_cast<Hook*>(data);
  GError* error = nullptr;
  gsize length = 0;
  char* line =
      g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, &error);
  if (line == nullptr) {
    // The test closed its end: the hook ends once its scripts have.
    if (error != nullptr) g_error_free(error);
    release(hook);
    return;
  }
  auto request = nlohmann::json::parse(std::string(line, length), nullptr, false);
  g_free(line);
  if (!request.is_object() || !request.contains("script") || !request["script"].is_string()) {
    answer(hook, {{"ok", false}, {"error", "the request is not {\"script\": text}"}});
  } else {
    std::string body = request["script"].get<std::string>();
    // Taken before the call, for on_script_done to release. The text is run as a function's body,
    // so it must return its value: {"script": "return 1 + 1"} is answered with ok true and value
    // 2.
    ++hook->refs;
    webkit_web_view_call_async_javascript_function(hook->view, body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_script_done, hook);
  }
  read_next(hook);
}

void read_next(Hook* hook) {
  g_data_input_stream_read_line_async(hook->input, G_PRIORITY_DEFAULT, nullptr, on_line, hook);
}

}  // namespace

// Does nothing when the variable is unset or empty. Every failure to connect is logged and leaves
// the view working without the hook.
void attach(WebKitWebView* view) {
  const char* path = std::getenv(kSocketVariable);
  if (path == nullptr || *path == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy below also needs room for the closing zero: a
  // field of 108 bytes takes a path of 107.
  if (std::strlen(path) >= sizeof(address.sun_path)) {
    VESK_LOG(Warn, kTarget, "page hook: the socket path is too long");
    return;
  }
  std::strcpy(address.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    VESK_LOG(Warn, kTarget, "page hook: can't connect to {}: {}", path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);  // takes the descriptor
  if (socket == nullptr) {
    VESK_LOG(Warn, kTarget, "page hook: {}", error->message);
    g_error_free(error);
    ::close(fd);
    return;
  }
  auto* hook = new Hook;
  // Our own reference keeps the view object there for scripts that arrive or finish after its
  // window is gone.
  hook->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  hook->connection = g_socket_connection_factory_create_connection(socket);
  // The connection holds its own reference to the socket, so ours can go.
  g_object_unref(socket);
  hook->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(hook->connection)));
  VESK_LOG(Info, kTarget, "page hook: connected to {}", path);
  read_next(hook);
}

}  // namespace vesk::page_hook
