#include "util/crash_point.hpp"

#ifndef NDEBUG
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace vesk::crash {

namespace {

// Set once before the engine starts, read by every thread afterwards.
std::string g_name;
std::atomic<std::uint64_t> g_left{0};

}  // namespace

void arm(std::string_view name, std::uint64_t count) {
  g_name = std::string(name);
  g_left.store(count);
}

void point(const char* name) {
  if (g_left.load(std::memory_order_relaxed) == 0 || g_name != name) return;
  if (g_left.fetch_sub(1) != 1) return;
  // The log line says which point ended the run; then no cleanup at all, as with kill -9.
  const std::string line = std::string("crash point ") + name + " reached\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  ::raise(SIGKILL);
}

}  // namespace vesk::crash
#endif
