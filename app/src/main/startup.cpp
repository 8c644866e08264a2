/*
 * Settles what can be decided before a desktop exists: the state directory's path and its
 * creation, and the meaning of the arguments. The environment comes in through a lookup function,
 * so app_state_dir can be run on made-up values.
 */
#include "startup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace vesk::main {

// Returns a copy, so the result outlives later changes to the environment.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path app_state_dir(const EnvLookup& env) {
  if (auto v = env("VESK_SYNC_STATE")) return std::filesystem::path(*v);
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (auto v = env("XDG_DATA_HOME"); v && v->starts_with('/')) return std::filesystem::path(*v) / "vesk-sync";
  if (auto v = env("HOME")) return std::filesystem::path(*v) / ".local/share" / "vesk-sync";
  return std::filesystem::path(".") / "vesk-sync";
}

void create_state_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  // mkdir per missing component, so that every folder we make is 0700 from its first moment.
  std::filesystem::path partial;
  // For "/a/b" the loop makes "/a", then "/a/b". A component that already exists makes mkdir fail
  // harmlessly and keeps its mode.
  for (const auto& part : dir) {
    partial /= part;
    // These parts still extend the partial path, but name nothing to create.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    ::mkdir(partial.c_str(), 0700);
  }
}

bool background_flag(std::span<const char* const> args) {
  for (const char* a : args) {
    if (a != nullptr && std::string_view(a) == "--background") return true;
  }
  return false;
}

EarlyOption early_option(std::span<const char* const> args) {
  // Starts after the program's path and stops at the first match, so "--version --help" gives
  // Version.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A string_view can't be built from a null pointer.
    if (args[i] == nullptr) continue;
    const std::string_view a(args[i]);
    if (a == "--help") return EarlyOption::Help;
    if (a == "--version") return EarlyOption::Version;
  }
  return EarlyOption::Run;
}

std::string help_text() {
  return "Usage: vesk-sync [--background]\n"
         "Keeps folders on this computer in step with your Vesk server, with a tray icon and a\n"
         "settings window. Needs a desktop session (a display and a D-Bus session bus).\n"
         "\n"
         "  --background  start without the window when signed in (the tray icon still shows)\n"
         "  --help        show this text and exit\n"
         "  --version     show the version and exit\n"
         "\n"
         "Settings and logs: $XDG_DATA_HOME/vesk-sync (~/.local/share/vesk-sync), or the folder\n"
         "named by VESK_SYNC_STATE.\n";
}

}  // namespace vesk::main
