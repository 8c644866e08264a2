// A small leveled logger. Each line names its module target ("vesk_sync_core::state"); the
// application installs the file writer and the level filter, tests keep the default (stderr,
// warnings and above).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_text(Level level);

// Receives every line that passes the filter.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink (nullptr restores the default stderr writer) and the filter.
void set_sink(Sink sink);
// Decides whether a line of this level and target is written.
void set_filter(std::function<bool(Level, std::string_view target)> filter);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vesk::log

#define VESK_LOG(level, target, ...) ::vesk::log::emit(::vesk::log::Level::level, target, __VA_ARGS__)
