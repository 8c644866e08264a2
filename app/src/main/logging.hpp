// The application log: "app.log" in the state directory, one older generation kept at start-up,
// a per-module level filter from VESK_SYNC_LOG, and one line layout with no colour.
//
// Thread rule: the writer is shared by every thread; each line is formatted first and then
// written in one piece under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace vesk::main {

inline constexpr std::uintmax_t kRotateAbove = 5'242'880;  // bytes; exactly this many stay put
inline constexpr std::string_view kDefaultLogFilter = "vesk_sync_core=info,vesk_sync_app=info";

// A parsed VESK_SYNC_LOG: "module=level" directives and at most one bare level.
class LogFilter {
 public:
  // Nothing when a directive can't be parsed.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter from the variable's value: the default when it is absent, empty, not UTF-8 or
  // holds a directive that can't be parsed (the whole default, never a mix).
  static LogFilter from_env(std::optional<std::string_view> value);

  // The directive with the longest matching module path decides; a bare level decides for
  // modules that no directive names; nothing else is written.
  bool allows(log::Level level, std::string_view target) const;

 private:
  std::vector<std::pair<std::string, log::Level>> modules_;
  std::optional<log::Level> bare_;
};

// One line: "2025-03-01T08:15:30.123456Z  INFO message\n".
std::string format_log_line(std::chrono::system_clock::time_point at, log::Level level, std::string_view message);

// A file larger than kRotateAbove becomes "{file}.1", replacing it. Never fails.
void rotate_file(const std::filesystem::path& file);

// At start-up only: an "app.log" larger than kRotateAbove becomes "app.log.1", replacing it.
// Never fails; every error is ignored.
void rotate_log(const std::filesystem::path& state_dir);

// Installs the filter (VESK_SYNC_LOG) and the writer ("app.log", owner-only, appended; standard
// output when it can't be opened) as the process's logger, and passes GLib's messages into it.
void init_logging(const std::filesystem::path& state_dir);

// Writes whatever the log holds buffered; the writer keeps nothing, so this only syncs the file.
void flush_log();

}  // namespace vesk::main
