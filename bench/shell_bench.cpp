// Start-up of the settings window to the page's first command (window, our scheme, the page
// table decompressed on request, the policy, the bridge), beside a bare GTK window whose web view
// loads the same files from disk and posts to a plain message handler. Runs on the desktop's display, or
// on an Xvfb display and a bus of its own when there is none.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "../app/tests/support/desktop_session.hpp"
#include "bench_util.hpp"
#include "main_window.hpp"
#include "page_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void pump_until(const bool& done) {
  auto until = Clock::now() + std::chrono::seconds(60);
  while (!done && Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  if (!done) {
    std::fprintf(stderr, "shell_bench: the page never sent its first command\n");
    std::exit(1);
  }
}

std::filesystem::path g_disk_copy;  // the embedded page written out, for the bare view

void shell_window_to_first_command() {
  bool first = false;
  vesk::WindowHooks hooks;
  hooks.handler = [&first](const std::string&, const nlohmann::json&, const vesk::Resolver&) {
    first = true;
    return false;
  };
  auto window = std::make_unique<vesk::MainWindow>(std::move(hooks), nullptr);
  window->show();
  pump_until(first);
}

// Serves the page's files as they are on disk (the page names its files by absolute paths, so
// file:// URLs can't hold it), with nothing of ours: no table, no decompression, no policy.
void serve_from_disk(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/" || path.empty()) path = "/index.html";
  GFile* file = g_file_new_for_path((g_disk_copy.native() + path).c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (stream == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "text/html";
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), -1, type);
  g_object_unref(stream);
}

void bare_web_view_from_disk() {
  static bool registered = [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve_from_disk, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    return true;
  }();
  (void)registered;
  std::string uri = "bare://app/index.html";
  bool first = false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 840, 620);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "vesk");
  g_signal_connect(manager, "script-message-received::vesk",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer done) { *static_cast<bool*>(done) = true; }),
                   &first);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  pump_until(first);
  gtk_widget_destroy(window);
}

void BM_StartupToFirstCommand(benchmark::State& state) {
  vesk::bench::Paired paired;
  for (auto _ : state) paired.turn(shell_window_to_first_command, bare_web_view_from_disk);
  paired.report(state, "settings window to the page's first command vs a bare web view from disk");
}
BENCHMARK(BM_StartupToFirstCommand)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<vesk::test::PrivateBus> bus;
  std::unique_ptr<vesk::test::VirtualDisplay> display;
  if (std::getenv("DISPLAY") == nullptr) {
    bus = std::make_unique<vesk::test::PrivateBus>();
    display = std::make_unique<vesk::test::VirtualDisplay>();
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);  // Xvfb shares no GPU buffers
  }
  gtk_init(nullptr, nullptr);

  g_disk_copy = vesk::test::make_temp_dir("page");
  for (const auto& f : vesk::pages::embedded().files) {
    auto path = g_disk_copy / std::string(f.path).substr(1);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *vesk::pages::decompress(f);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary("Start-up, ours vs the reference (median of paired ratios):");
  std::filesystem::remove_all(g_disk_copy);
  benchmark::Shutdown();
  return 0;
}
