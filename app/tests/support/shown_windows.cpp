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

namespace {

// Runs act on every top-level window titled `title`, through a connection of its own; the number.
template <class Act>
int for_each_titled(const char* title, Act act) {
  Display* x = XOpenDisplay(gdk_display_get_name(gdk_display_get_default()));
  if (x == nullptr) return 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        if (std::strcmp(name, title) == 0) {
          act(x, children[i]);
          ++count;
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XSync(x, False);
  XCloseDisplay(x);
  return count;
}

}  // namespace

int close_windows(const char* title) {
  return for_each_titled(title, [](Display* x, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
  });
}

int destroy_from_outside(const char* title) {
  return for_each_titled(title, [](Display* x, Window w) { XDestroyWindow(x, w); });
}

}  // namespace vesk::test
