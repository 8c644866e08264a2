// The start-up decisions of `main` that need no desktop: where the state directory is, and
// whether the launch asked for the background.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vesk::main {

// Reads one environment variable; nothing when it is absent (an empty value is present).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> process_env(const char* name);

// VESK_SYNC_STATE as it is (present counts, even empty); else XDG_DATA_HOME/"vesk-sync" when it is
// an absolute path; else HOME/".local/share/vesk-sync" (HOME present counts, even empty); else
// "./vesk-sync".
std::filesystem::path app_state_dir(const EnvLookup& env = process_env);

// Creates the state directory and its missing parents, owner-only (0700). Failures are ignored:
// later file operations in it fail on their own.
void create_state_dir(const std::filesystem::path& dir);

// True when one argument, the program's own path included, is exactly "--background".
bool background_flag(std::span<const char* const> args);

// What the command line asks for before anything starts: "--help" or "--version" as a whole
// argument after the program's path (the first of them wins), else the application itself.
enum class EarlyOption { Run, Help, Version };
EarlyOption early_option(std::span<const char* const> args);
// The text of "--help".
std::string help_text();

}  // namespace vesk::main
