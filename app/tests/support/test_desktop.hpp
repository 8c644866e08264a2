// One desktop per test process for the GUI tests: the private bus, the Xvfb display, a home and
// XDG folders of the test's own (GLib reads them once, so the whole process shares them), and GTK
// started on them. Helpers run the main loop until a condition holds.
#pragma once

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"

namespace vesk::test {

class TestDesktop {
 public:
  static TestDesktop& get() {
    static TestDesktop* d = new TestDesktop;  // lives until exit: GTK keeps using the display
    return *d;
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }

  // A real gnome-keyring-daemon on the desktop's bus, started on first use. Its variables are the
  // daemon's alone: the desktop's folders stay the process's.
  static Keyring& keyring() {
    static Keyring* k = [] {
      get();
      auto* made = new Keyring;  // lives until exit, like the desktop
      ::setenv("XDG_DATA_HOME", (get().root() / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (get().root() / "runtime").c_str(), 1);
      return made;
    }();
    return *k;
  }

  // Runs the main loop until cond() holds; false when the hang guard ran out.
  static bool pump_until(const std::function<bool()>& cond, std::chrono::seconds guard = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + guard;
    // A tick wakes the loop at least every 20 ms to look at conditions that change outside it.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) {
        g_source_remove(tick);
        return false;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return true;
  }

 private:
  TestDesktop() : root_(make_temp_dir("desktop")) {
    for (auto d : {"home", "config", "data", "cache", "runtime"}) std::filesystem::create_directories(root_ / d);
    ::chmod((root_ / "runtime").c_str(), 0700);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // Xvfb has no GPU buffers to share: WebKit draws through shared memory instead.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // Children (the real executable) report leaks of their own libraries at exit: not ours to test.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    bus_ = std::make_unique<PrivateBus>();
    display_ = std::make_unique<VirtualDisplay>();
    gtk_init(nullptr, nullptr);
    // The desktop lives until exit (GTK keeps using it); its folders go then, and the display
    // and the bus end with the process.
    leftovers() = {root_, bus_->dir()};
    std::atexit([] {
      std::error_code ec;
      for (const auto& dir : leftovers()) std::filesystem::remove_all(dir, ec);
    });
  }

  static std::vector<std::filesystem::path>& leftovers() {
    static std::vector<std::filesystem::path> dirs;
    return dirs;
  }

  std::filesystem::path root_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<VirtualDisplay> display_;
};

}  // namespace vesk::test
