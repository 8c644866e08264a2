// The window "main" and its page in a real WebKit view, under Xvfb with a bus of the test's own:
// the bridge from the page, events into it, the policy, navigation and closing.
#include <gtest/gtest.h>

#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "main_window.hpp"
#include "support/shown_windows.hpp"
#include "support/test_desktop.hpp"

namespace vesk {
namespace pages {
const PageSet& placeholder();  // generated for this test executable
}  // namespace pages

namespace {

using test::TestDesktop;

struct JsResult {
  bool ok = false;
  std::string text;  // JSON of the value, or the error's message
};

// Calls an async function body in the view's page with the given arguments (a{sv}).
JsResult call_js(WebKitWebView* view, const char* body, GVariant* args = nullptr) {
  struct State {
    bool done = false;
    JsResult result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          s->result = {true, json != nullptr ? json : "undefined"};
          g_free(json);
          g_object_unref(value);
        } else {
          s->result = {false, error->message};
          g_error_free(error);
        }
        s->done = true;
      },
      &state);
  EXPECT_TRUE(TestDesktop::pump_until([&] { return state.done; })) << body;
  return state.result;
}

// Invokes a command the way the settings page does; the answer's JSON or "error: " and its text.
std::string invoke(WebKitWebView* view, const std::string& cmd, const nlohmann::json& args) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "cmd", "s", cmd.c_str());
  g_variant_dict_insert(&dict, "args", "s", args.dump().c_str());
  auto r = call_js(view,
                   "try { return await window.webkit.messageHandlers.vesk.postMessage("
                   "{cmd, args: JSON.parse(args)}); } catch (e) { return 'error: ' + (e && e.message !== undefined "
                   "? e.message : String(e)); }",
                   g_variant_dict_end(&dict));
  EXPECT_TRUE(r.ok) << r.text;
  return r.text;
}

// A loopback HTTP server that counts what reaches it.
struct LoopbackServer {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> hits = 0;
  int port = 0;
  explicit LoopbackServer(std::string page = "<html><body>elsewhere</body></html>") {
    server.Get(".*", [this, page](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(page, "text/html");
    });
    server.set_keep_alive_max_count(1);  // no idle connection holds up the stop
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDesktop::get();
    MainWindow::register_scheme(pages::placeholder());
    WindowHooks hooks;
    hooks.handler = [this](const std::string& name, const nlohmann::json& args, const Resolver& r) {
      commands.push_back(name);
      if (name == "echo") {
        r.resolve(args);
        return true;
      }
      if (name == "boom") {
        r.reject("can't do that: the disk is full");
        return true;
      }
      if (name == "later") {  // answered from another thread, as pool tasks do
        std::thread([r] { r.resolve("from a worker"); }).detach();
        return true;
      }
      return false;
    };
    hooks.open_link = [this](const std::string& url) { opened.push_back(url); };
    hooks.on_event = [this](WindowEvent e) {
      events.push_back(e);
      if (e == WindowEvent::CloseRequested) window->hide();
    };
    window = std::make_unique<MainWindow>(std::move(hooks), nullptr);
    // The placeholder asks for the snapshot as soon as it runs: the page is up.
    ASSERT_TRUE(TestDesktop::pump_until([&] { return !commands.empty(); })) << "the page never sent a command";
  }
  void TearDown() override { window.reset(); }

  WebKitWebView* view() { return window->view(); }
  std::string uri() { return webkit_web_view_get_uri(view()); }

  std::unique_ptr<MainWindow> window;
  std::vector<std::string> commands;
  std::vector<std::string> opened;
  std::vector<WindowEvent> events;
};

TEST_F(WindowTest, CreatedHiddenWithItsSizeAndShowingOurPage) {
  EXPECT_FALSE(window->visible());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window->widget())), "Vesk Sync");
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window->widget()));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(uri(), "vesk://app/index.html");
  EXPECT_EQ(commands.front(), "snapshot");
  // The placeholder shows the answer to its first command.
  std::string status;
  ASSERT_TRUE(TestDesktop::pump_until([&] {
    status = call_js(view(), "return document.getElementById('status').textContent;").text;
    return status == "\"Command snapshot not found\"";
  })) << status;
  window->show();
  ASSERT_TRUE(TestDesktop::pump_until([&] { return gtk_widget_get_mapped(window->widget()); }));
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window->widget()), &w, &h);
  EXPECT_EQ(w, 840);
  EXPECT_EQ(h, 620);
  // Asked for less than the minimum, it settles at 640 x 480.
  gtk_window_resize(GTK_WINDOW(window->widget()), 300, 200);
  ASSERT_TRUE(TestDesktop::pump_until([&] {
    gtk_window_get_size(GTK_WINDOW(window->widget()), &w, &h);
    return w != 840;
  })) << w << " x " << h;
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

TEST_F(WindowTest, BridgeAnswersErrorsAndRefusals) {
  EXPECT_EQ(invoke(view(), "echo", {{"text", "a \"quoted\" </script> line"}}),
            R"({"text":"a \"quoted\" </script> line"})");
  EXPECT_EQ(invoke(view(), "boom", {}), "\"error: can't do that: the disk is full\"");
  EXPECT_EQ(invoke(view(), "later", {}), "\"from a worker\"");
  EXPECT_EQ(invoke(view(), "nothing_here", {}), "\"error: Command nothing_here not found\"");
  EXPECT_EQ(invoke(view(), "shell:path.join", {{"parts", {"/srv", "docs"}}}), "\"/srv/docs\"");
  commands.clear();
  EXPECT_EQ(invoke(view(), "shell:window.close", {}), "\"error: Command shell:window.close not allowed by ACL\"");
  EXPECT_EQ(invoke(view(), "plugin:dialog|open", {}), "\"error: Command plugin:dialog|open not allowed by ACL\"");
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(window->visible());
}

TEST_F(WindowTest, EventsArriveAsNameAndJsonText) {
  nlohmann::json payload = {{"signedIn", false}, {"odd", "'); alert(1); ('\n\u2028</script>"}};
  window->emit("snapshot", payload);
  window->emit("navigate", "settings");
  ASSERT_TRUE(TestDesktop::pump_until(
      [&] { return call_js(view(), "return window.__veskEvents.length;").text == "2"; }));
  auto events_json = nlohmann::json::parse(call_js(view(), "return window.__veskEvents;").text);
  EXPECT_EQ(events_json[0][0], "snapshot");
  EXPECT_EQ(nlohmann::json::parse(events_json[0][1].get<std::string>()), payload);
  EXPECT_EQ(events_json[1][0], "navigate");
  EXPECT_EQ(events_json[1][1], "\"settings\"");
}

TEST_F(WindowTest, AnotherOriginIsRefusedEverything) {
  LoopbackServer server("<html><body>not ours</body></html>");
  MainWindow::register_scheme(pages::placeholder());
  WebKitWebView* other = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_ref_sink(other);
  std::vector<std::string> seen;
  CommandHandler handler = [&](const std::string& name, const nlohmann::json&, const Resolver& r) {
    seen.push_back(name);
    r.resolve(true);
    return true;
  };
  MainWindow::attach_bridge(other, &handler);
  webkit_web_view_load_uri(other, server.url().c_str());
  ASSERT_TRUE(TestDesktop::pump_until([&] { return !webkit_web_view_is_loading(other) && server.hits > 0; }));
  EXPECT_EQ(invoke(other, "snapshot", {}), "\"error: Command snapshot not allowed by ACL\"");
  EXPECT_EQ(invoke(other, "shell:path.join", {{"parts", {"a"}}}),
            "\"error: Command shell:path.join not allowed by ACL\"");
  EXPECT_TRUE(seen.empty());
  g_object_unref(other);
}

TEST_F(WindowTest, PolicyRefusesFetchesAndForeignImages) {
  LoopbackServer server;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "url", "s", server.url("/probe").c_str());
  auto r = call_js(view(),
                   "try { await fetch(url); return 'fetched'; } catch (e) { return 'refused'; }",
                   g_variant_dict_end(&dict));
  EXPECT_EQ(r.text, "\"refused\"");
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "url", "s", server.url("/image.png").c_str());
  r = call_js(view(),
              "const load = (src) => new Promise((ok) => { const i = new Image(); i.onload = () => ok('loaded');"
              " i.onerror = () => ok('refused'); i.src = src; });"
              "return [await load(url), await load('data:image/gif;base64,R0lGODlhAQABAAAAACw=')];",
              g_variant_dict_end(&dict));
  EXPECT_EQ(r.text, R"(["refused","loaded"])");
  EXPECT_EQ(server.hits, 0);
}

TEST_F(WindowTest, NavigationStaysOnOurScheme) {
  // Windows of earlier tests in this process may not be gone yet: only a new one counts.
  auto toplevel_set = [] {
    std::set<GtkWidget*> out;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l != nullptr; l = l->next) out.insert(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
  };
  const auto before = toplevel_set();
  call_js(view(), "window.__marker = 42; return 1;");
  call_js(view(),
          "const a = document.createElement('a'); a.href = 'https://vesk.example/help'; document.body.append(a);"
          " a.click(); return 1;");
  call_js(view(), "location.href = 'file:///etc/passwd'; return 1;");
  call_js(view(), "window.open('https://vesk.example/new'); window.open('vesk://app/index.html'); return 1;");
  call_js(view(), "const a = document.createElement('a'); a.href = 'https://vesk.example/tab'; a.target = '_blank';"
                  " document.body.append(a); a.click(); return 1;");
  // Each refused navigation has been decided once the page answers again.
  ASSERT_TRUE(TestDesktop::pump_until([&] { return call_js(view(), "return window.__marker;").text == "42"; }));
  EXPECT_EQ(uri(), "vesk://app/index.html");
  // window.open from a script is blocked outright; followed links go to the browser.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://vesk.example/help", "https://vesk.example/tab"}));
  for (GtkWidget* w : toplevel_set()) EXPECT_TRUE(before.contains(w)) << "a window was opened";
}

TEST_F(WindowTest, ClosingHidesAndKeepsThePage) {
  call_js(view(), "window.__marker = 7; return 1;");
  window->show();
  ASSERT_TRUE(TestDesktop::pump_until([&] { return gtk_widget_get_mapped(window->widget()); }));
  gtk_window_close(GTK_WINDOW(window->widget()));
  ASSERT_TRUE(TestDesktop::pump_until([&] { return !window->visible(); }));
  EXPECT_EQ(std::count(events.begin(), events.end(), WindowEvent::CloseRequested), 1);
  window->show();
  ASSERT_TRUE(TestDesktop::pump_until([&] { return gtk_widget_get_mapped(window->widget()); }));
  EXPECT_EQ(call_js(view(), "return window.__marker;").text, "7");  // not reloaded
  EXPECT_EQ(commands.size(), 1u);                                   // the page didn't start again
}

// Destroyed from outside while closed (its X window gone, as a window manager that destroys
// rather than hides does): showing it again makes a new window with a working page, and events
// meanwhile are dropped.
TEST_F(WindowTest, DestroyedFromOutsideIsMadeAgainWhenShown) {
  window->show();
  ASSERT_TRUE(TestDesktop::pump_until([&] { return gtk_widget_get_mapped(window->widget()); }));
  // Closed (hidden, its X window kept), and everything GTK asked of the server is done before it goes.
  window->hide();
  ASSERT_TRUE(TestDesktop::pump_until([&] { return !gtk_widget_get_mapped(window->widget()); }));
  while (gtk_events_pending()) gtk_main_iteration();
  gdk_display_sync(gdk_display_get_default());
  ASSERT_EQ(test::destroy_from_outside("Vesk Sync"), 1);
  ASSERT_TRUE(TestDesktop::pump_until([&] { return window->widget() == nullptr; }));
  EXPECT_FALSE(window->visible());
  window->emit("snapshot", nlohmann::json::object());  // nowhere to go: dropped
  window->hide();
  const std::size_t asked = commands.size();
  window->show();
  ASSERT_NE(window->widget(), nullptr);
  ASSERT_TRUE(TestDesktop::pump_until([&] { return gtk_widget_get_mapped(window->widget()); }));
  EXPECT_TRUE(window->visible());
  // The new page runs and reaches the commands.
  ASSERT_TRUE(TestDesktop::pump_until([&] { return commands.size() > asked; }));
  EXPECT_EQ(call_js(view(), "return 6 * 7;").text, "42");
}

}  // namespace
}  // namespace vesk
