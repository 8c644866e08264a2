#include "shown_windows.hpp"

#include <gdk/gdkx.h>

#include <cstring>

namespace vesk::test {

namespace {

// Runs `counts` on every top-level window of `x` titled `title`; the number it said yes to.
template <class Counts>
int each_titled(Display* x, const char* title, Counts counts) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        if (std::strcmp(name, title) == 0 && counts(children[i])) ++count;
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return count;
}

// Runs act on every top-level window titled `title`, through a connection of its own; the number.
template <class Act>
int for_each_titled(const char* title, Act act) {
  Display* x = XOpenDisplay(gdk_display_get_name(gdk_display_get_default()));
  if (x == nullptr) return 0;
  const int count = each_titled(x, title, [&](Window w) {
    act(x, w);
    return true;
  });
  XSync(x, False);
  XCloseDisplay(x);
  return count;
}

// What a window manager sends when the user closes a window.
void send_close(Display* x, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &e);
}

}  // namespace

int shown_windows(const char* title) {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  XSync(x, False);
  // A window can go between the listing and the look at it.
  gdk_x11_display_error_trap_push(display);
  const int count = each_titled(x, title, [&](Window w) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(x, w, &attributes) != 0 && attributes.map_state == IsViewable;
  });
  gdk_x11_display_error_trap_pop_ignored(display);
  return count;
}

int close_windows(const char* title) { return for_each_titled(title, send_close); }

void request_close(unsigned long window) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  send_close(x, window);
  XFlush(x);
}

int destroy_from_outside(const char* title) {
  return for_each_titled(title, [](Display* x, Window w) { XDestroyWindow(x, w); });
}

}  // namespace vesk::test
