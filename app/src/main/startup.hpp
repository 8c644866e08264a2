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

// VESK_SYNC_STATE as it is; else APPDATA/"Vesk Sync"; else HOME/"Library/Application Support"/
// "Vesk Sync"; else "./Vesk Sync". A variable counts whenever it is present, even empty.
std::filesystem::path app_state_dir(const EnvLookup& env = process_env);

// Creates the state directory and its missing parents, owner-only (0700). Failures are ignored:
// later file operations in it fail on their own.
void create_state_dir(const std::filesystem::path& dir);

// True when one argument, the program's own path included, is exactly "--background".
bool background_flag(std::span<const char* const> args);

}  // namespace vesk::main
