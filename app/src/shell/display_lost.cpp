// Built alone: Xlib's macros (None, Status...) must not reach other sources.
#include "display_lost.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

namespace vesk::shell {

namespace {

std::function<void()>* g_last = nullptr;

int on_io_error(Display*) {
  // Xlib ends the process when this returns; nothing may call Xlib again from here.
  if (g_last != nullptr) (*g_last)();
  ::_exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> last) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_last = new std::function<void()>(std::move(last));  // lives until the process ends
  XSetIOErrorHandler(on_io_error);
}

}  // namespace vesk::shell
