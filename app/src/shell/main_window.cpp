/*
 * Builds the GTK window and its WebKit view, feeds the view pages from memory and carries messages
 * both ways between page and program. A page load goes through on_decide_policy and then serve,
 * which answers from the registered page set. A command from the page enters on_message, is
 * dispatched with a Resolver, and its answer returns through deliver_reply on the main thread;
 * emit is the way out for events. The scheme has to be registered before the first view loads, so
 * the constructor does that before build. Signal handlers hold pointers into the MainWindow,
 * chiefly to hooks_.
 */
#include "main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "icons.hpp"
#include "page_table.hpp"
#include "util/log.hpp"
#ifdef VESK_PAGE_HOOK
#include "page_hook.hpp"
#endif

namespace vesk {

namespace {

constexpr const char* kTarget = "vesk_sync_app::shell";

// Answers one request on our scheme. Each path ends in exactly one finish call, with an error or
// with a response, since WebKit leaves the load pending until then. WebKit copies the error, so it
// is freed here.
void serve(WebKitURISchemeRequest* request, gpointer pages_set) {
  const auto& set = *static_cast<const pages::PageSet*>(pages_set);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!bridge::is_our_page(uri != nullptr ? uri : "")) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of this application");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const pages::PageFile& file = pages::resolve(set, webkit_uri_scheme_request_get_path(request));
  auto bytes = pages::decompress(file);
  if (!bytes) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().display().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The unpacked page moves to the heap because WebKit reads it after this function returns. The
  // GBytes wraps the string's buffer without copying, and its free function deletes the string
  // when the last reference goes.
  auto* data = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(file.mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy governs a document and what it loads, so it is sent with HTML alone.
  if (file.mime == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", pages::content_security_policy(set).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Each object holds a reference to the one it was made from, so dropping ours leaves the chain
  // alive for as long as WebKit keeps the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// One answer on its way to the main thread. It owns a reference to the reply and one to the
// context, both taken in on_message and given back in deliver_reply.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string text;
};

// Runs on the main thread, where WebKit and its script values must be used. A success carries JSON
// text, which becomes a script value in the page's own context; a failure carries plain text,
// which rejects the page's promise.
gboolean deliver_reply(gpointer p) {
  auto* r = static_cast<Reply*>(p);
  if (r->ok) {
    JSCValue* value = jsc_value_new_from_json(r->context, r->text.c_str());
    webkit_script_message_reply_return_value(r->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(r->reply, r->text.c_str());
  }
  webkit_script_message_reply_unref(r->reply);
  g_object_unref(r->context);
  delete r;
  return G_SOURCE_REMOVE;
}

// What on_message needs for one view. Both pointers are borrowed, so the handler must outlive the
// signal connection; the connection itself owns this struct.
struct BridgeTarget {
  WebKitWebView* view;
  const CommandHandler* handler;
};

// Takes {"cmd": text, "args": value} from the page. Returning TRUE tells WebKit that the reply
// will be given through the reply object, possibly later, which is why a reference to it is taken.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  char* json_text = jsc_value_to_json(message, 0);
  // With exceptions off, bad text gives a discarded value, which is no object, so it ends in the
  // same rejection as a message without a name.
  auto parsed = nlohmann::json::parse(json_text != nullptr ? json_text : "", nullptr, false);
  g_free(json_text);
  bool named = parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string();
  std::string name = named ? parsed["cmd"].get<std::string>() : std::string();

  // The context is borrowed from the message, which may be gone when a slow command answers; our
  // own reference keeps it until then.
  JSCContext* context = jsc_value_get_context(message);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  Resolver resolver([reply, context, name](bool ok, std::string text) {
    if (ok) {
      VESK_LOG(Debug, kTarget, "command {} answered", name);
    } else {
      VESK_LOG(Debug, kTarget, "command {} failed: {}", name, text);
    }
    // Answers travel back on the main thread, whichever thread answered.
    g_main_context_invoke(nullptr, deliver_reply, new Reply{reply, context, ok, std::move(text)});
  });
  if (!named) {
    resolver.reject("the page sent a command without a name");
    return TRUE;
  }
  // A command always gets some args: {"cmd": "x"} and {"cmd": "x", "args": null} both arrive as an
  // empty object.
  nlohmann::json args = parsed.contains("args") && !parsed["args"].is_null() ? parsed["args"] : nlohmann::json::object();
  // The address is read anew for each message, so dispatch gets the page that is in the view now,
  // not the one the bridge was attached for.
  const char* uri = webkit_web_view_get_uri(target->view);
  bridge::dispatch(uri != nullptr ? uri : "", name, args, *target->handler, resolver);
  return TRUE;
}

bool is_web_link(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// Decides where a navigation goes. TRUE means the decision was made here, FALSE leaves it to
// WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // A response decision is of another class, so it has to leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* hooks = static_cast<WindowHooks*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  // The type counts too: a request for a new window falls through even for our own page and is
  // ignored, while an https link that asks for one still goes to open_link.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && bridge::is_our_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Our page is the only one shown: a web link it follows opens in the browser.
  if (is_web_link(uri) && hooks->open_link) {
    hooks->open_link(uri);
  } else {
    VESK_LOG(Debug, kTarget, "navigation to {} refused", uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  VESK_LOG(Debug, kTarget, "page loaded: {}", uri != nullptr ? uri : "");
}

// The application's icon, 32 x 32, as the installed icon theme has it.
GdkPixbuf* window_icon() {
  constexpr int kSide = 32;
  const Rgba rgba = icons::app_icon(kSide);
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  // Four bytes a pixel make rows of 32 * 4 = 128 bytes, so the icon needs 4096 bytes. The pixbuf
  // keeps its own reference to them.
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4);
  g_bytes_unref(bytes);
  return icon;
}

// Reports the close request and returns TRUE, which stops GTK's default of destroying the window;
// whether it is hidden is up to on_event.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* hooks = static_cast<WindowHooks*>(data);
  if (hooks->on_event) hooks->on_event(WindowEvent::CloseRequested);
  return TRUE;  // the window lives as long as the process
}

// FALSE here and in on_focus_out lets GTK do its own focus handling afterwards.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* hooks = static_cast<WindowHooks*>(data);
  if (hooks->on_event) hooks->on_event(WindowEvent::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* hooks = static_cast<WindowHooks*>(data);
  if (hooks->on_event) hooks->on_event(WindowEvent::FocusLost);
  return FALSE;
}

}  // namespace

// The set is kept by address and read at each request, so it must live as long as the context,
// that is, the process.
void MainWindow::register_scheme(const pages::PageSet& set) {
  static std::once_flag once;
  std::call_once(once, [&set] {
    WebKitWebContext* context = page_context();
    webkit_web_context_register_uri_scheme(context, std::string(pages::kScheme).c_str(), serve,
                                           const_cast<pages::PageSet*>(&set), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marked secure, the page gets the web features that WebKit keeps for secure origins; the CORS
    // mark lets cross-origin requests to the scheme be made under CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(pages::kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(pages::kScheme).c_str());
  });
}

WebKitWebContext* MainWindow::page_context() {
  static WebKitWebContext* const context = webkit_web_context_new_ephemeral();  // lives with the process
  return context;
}

// The name "vesk" must be the same in the registration and in the signal's detail, or messages
// would never reach on_message. The closure's destroy function frees the BridgeTarget when the
// handler goes.
void MainWindow::attach_bridge(WebKitWebView* view, const CommandHandler* handler) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vesk", nullptr);
  g_signal_connect_data(manager, "script-message-with-reply-received::vesk", G_CALLBACK(on_message),
                        new BridgeTarget{view, handler},
                        [](gpointer p, GClosure*) { delete static_cast<BridgeTarget*>(p); }, GConnectFlags(0));
}

MainWindow::MainWindow(WindowHooks hooks, GtkApplication* app) : hooks_(std::move(hooks)), app_(app) {
  register_scheme(pages::embedded());
  build();
}

// Makes window and view from nothing, for the constructor and again for show after an outside
// destruction. It expects window_ and view_ to hold nothing that is still owned.
void MainWindow::build() {
  window_ = app_ != nullptr ? gtk_application_window_new(app_) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns top-level windows and drops them on destroy. This extra reference is ours and keeps
  // the pointer valid until on_destroyed or the destructor gives it back.
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, "Vesk Sync");
  gtk_window_set_default_size(w, 840, 620);
  GdkGeometry geometry{};
  geometry.min_width = 640;
  geometry.min_height = 480;
  gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(), "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  attach_bridge(view_, &hooks_.handler);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), &hooks_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown; the window stays hidden until show, which then needs to show nothing
  // but the window.
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), &hooks_);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), &hooks_);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), &hooks_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);

  // Loading comes after the bridge and the policy handler are in place, so the page's first
  // command and first navigation already meet them.
  webkit_web_view_load_uri(view_, std::string(pages::kIndexUri).c_str());
#ifdef VESK_PAGE_HOOK
  page_hook::attach(view_);
#endif
}

// Destroyed from outside (a window manager that destroys rather than asks, the X window gone):
// the window and its view are dead, and the next show makes them again.
void MainWindow::on_destroyed(GtkWidget* widget, gpointer self) {
  auto* mw = static_cast<MainWindow*>(self);
  // Ignores a window that is no longer the current one, so a late signal can't clear its
  // successor.
  if (mw->window_ != widget) return;
  VESK_LOG(Info, kTarget, "the window was destroyed from outside; it is made again when it is shown");
  mw->window_ = nullptr;
  mw->view_ = nullptr;
  // Our reference goes once the destruction has run its course.
  g_idle_add(
      [](gpointer w) -> gboolean {
        g_object_unref(w);
        return G_SOURCE_REMOVE;
      },
      widget);
}

MainWindow::~MainWindow() {
  if (window_ == nullptr) return;
  // Without this, the destroy below would run on_destroyed, which clears window_ and queues the
  // release that the last line makes itself.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

// Building first matters after an outside destruction; the new page starts afresh. Presenting then
// raises the window and asks for focus.
void MainWindow::show() {
  if (window_ == nullptr) build();
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_deiconify(w);
  gtk_widget_show(window_);
  gtk_window_present(w);
}

void MainWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

bool MainWindow::visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

// The payload goes as JSON text, not as an object. Bytes that aren't UTF-8 are replaced, since
// dump would otherwise throw and a GVariant string must be UTF-8.
void MainWindow::emit(std::string_view name, const nlohmann::json& payload) {
  if (view_ == nullptr) return;  // the page that comes with the next window asks for its state
  std::string n(name);
  std::string json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The entries become variables named name and json in the function body, so no text is pasted
  // into the script and no quoting is needed. The call takes the floating dictionary, and its
  // result is not awaited.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", n.c_str());
  g_variant_dict_insert(&dict, "json", "s", json.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  static constexpr const char* kBody =
      "if (typeof window.__veskEmit === 'function') window.__veskEmit(name, json);";
  webkit_web_view_call_async_javascript_function(view_, kBody, -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace vesk
