// Names for the threads we start. The system keeps at most 15 bytes of a name; we cut it at a
// UTF-8 character boundary for the system and keep the whole name for logs and crash records.
#pragma once

#include <string>
#include <string_view>

namespace vesk::thread {

// Names the calling thread.
void set_name(std::string_view name);
// The calling thread's whole name as set_name gave it; else the system's name for it.
std::string name();
// The whole name as set_name gave it (at most 63 bytes), "" when it was never named. Reads only a
// plain array: safe in a signal handler, where name() is not.
const char* signal_safe_name();
// The name the system holds for the calling thread.
std::string system_name();
// The longest prefix of at most `max` bytes that ends at a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max);

}  // namespace vesk::thread
