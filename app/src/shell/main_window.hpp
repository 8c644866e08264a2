// The window "main": a GTK window holding a WebKit view of the embedded page, served under our
// own scheme. Created hidden, centred, 840 x 620, never smaller than 640 x 480; a close request
// never destroys it, and one destroyed from outside is made again (a fresh page) when shown. Navigation stays on our scheme (web links go to the browser, nothing else
// opens) and no second window is ever created; the page's commands reach the bridge.
//
// Thread rule: main thread only (GTK's).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge.hpp"
#include "page_table.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace vesk {

enum class WindowEvent { CloseRequested, Focused, FocusLost };

struct WindowHooks {
  CommandHandler handler;                                   // the application's commands
  std::function<void(const std::string& url)> open_link;    // a web link the user followed
  std::function<void(WindowEvent)> on_event;                // close requests and focus changes
};

class MainWindow {
 public:
  // The page starts loading at once. app may be null (tests).
  MainWindow(WindowHooks hooks, GtkApplication* app);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show();  // unminimise, show, focus
  void hide();
  bool visible() const;

  // Calls the page's window.__veskEmit(name, json) with both as arguments; dropped when the
  // page has no such function yet.
  void emit(std::string_view name, const nlohmann::json& payload);

  // Null while the window is destroyed and not yet made again.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Sets up the scheme on the page's context, serving the given pages; the first call in the
  // process decides (a window makes it with the embedded page when nobody did before).
  static void register_scheme(const pages::PageSet& set);
  // The page's web context: ephemeral, so it keeps no cache, cookies or storage on disk (WebKit's
  // default puts them in $XDG_DATA_HOME and $XDG_CACHE_HOME under the program's name, which once
  // installed is our own state folder's, and outside VESK_SYNC_STATE when that is set).
  static WebKitWebContext* page_context();
  // Attaches the bridge to a view (also one that shows another origin, in tests).
  static void attach_bridge(WebKitWebView* view, const CommandHandler* handler);

 private:
  void build();
  static void on_destroyed(GtkWidget* widget, void* self);

  WindowHooks hooks_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace vesk
