// Thread names. Logs and crash records use the full name; the OS keeps only its first 15 bytes
// ("vesk-sync-engin"), so the full name is held by the thread itself.
#pragma once

#include <string_view>

namespace vesk::thread_name {

// Names the calling thread: the full name (at most 63 bytes) for our records, its first 15 bytes
// for the OS.
void set(std::string_view name);
// The calling thread's full name as set, "" when it was never named. Safe in a signal handler.
const char* get();

}  // namespace vesk::thread_name
