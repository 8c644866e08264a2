// The windows the test's display shows, as the X server knows them (kept apart: Xlib's macros
// clash with the names of the code under test).
#pragma once

namespace vesk::test {

// Top-level windows on GTK's display that are shown and titled `title`, after a round trip to
// the server. Without a window manager every top-level window is a child of the root.
int shown_windows(const char* title);

}  // namespace vesk::test
