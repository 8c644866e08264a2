/*
 * Keeps one process-wide sink and filter behind a mutex and sends lines to the sink, or to stderr
 * when none is set. write doesn't ask the filter: emit calls enabled first, so a direct call to
 * write bypasses the level check.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>

namespace vesk::log {

namespace {
std::mutex g_mutex;
Sink g_sink;
std::function<bool(Level, std::string_view)> g_filter;
}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void set_filter(std::function<bool(Level, std::string_view)> filter) {
  std::lock_guard lock(g_mutex);
  g_filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  // Runs with g_mutex held, so a filter must not log or replace the sink or filter.
  if (g_filter) return g_filter(level, target);
  return level >= Level::Warn;
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the sink runs outside the lock and may log itself; a sink just replaced can
    // still get a line.
    sink = g_sink;
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level_text(level).size()), level_text(level).data(),
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace vesk::log
