// Test-only crash points: named places where a test build can end the process as kill -9 would
// (right after a write to the state database or a move of a user's file), so that a run lands
// inside windows too narrow to hit with a kill from outside. Builds with NDEBUG (release) have
// none: point() is empty and arm() does nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::crash {

#ifndef NDEBUG
// Ends the process with SIGKILL at the count-th pass through the point named `name` (counted
// from 1); one point at a time.
void arm(std::string_view name, std::uint64_t count);
void point(const char* name);
#else
inline void arm(std::string_view, std::uint64_t) {}
inline void point(const char*) {}
#endif

}  // namespace vesk::crash
