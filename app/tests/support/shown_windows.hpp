// The windows the test's display shows, as the X server knows them (kept apart: Xlib's macros
// clash with the names of the code under test).
#pragma once

namespace vesk::test {

// Top-level windows on GTK's display that are shown and titled `title`, after a round trip to
// the server. Without a window manager every top-level window is a child of the root.
int shown_windows(const char* title);

// Asks every top-level window titled `title` to close, as a window manager's close button does
// (WM_DELETE_WINDOW). The number asked.
int close_windows(const char* title);

// Asks the window with this X id to close, on GTK's display.
void request_close(unsigned long window);

// Destroys every top-level window titled `title` through a connection of its own, as a window
// manager that destroys rather than asks does; the owner only hears of it from the server. The
// number destroyed.
int destroy_from_outside(const char* title);

}  // namespace vesk::test
