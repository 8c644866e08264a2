// What the application does when the desktop's display goes away under it (the session ended, the
// X server stopped): GTK would end the process on the spot.
#pragma once

#include <functional>

namespace vesk::shell {

// After GTK has opened its display: a lost connection to an X display runs `last`, then ends the
// process with status 1. Other displays keep GTK's own handling.
void on_display_lost(std::function<void()> last);

}  // namespace vesk::shell
