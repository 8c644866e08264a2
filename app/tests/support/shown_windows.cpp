#include "shown_windows.hpp"

#include <gdk/gdkx.h>

#include <cstring>

namespace vesk::test {

int shown_windows(const char* title) {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  XSync(x, False);
  // A window can go between the listing and the look at it.
  gdk_x11_display_error_trap_push(display);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        if (std::strcmp(name, title) == 0) ++count;
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return count;
}

}  // namespace vesk::test
