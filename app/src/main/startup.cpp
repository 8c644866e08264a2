#include "startup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace vesk::main {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path app_state_dir(const EnvLookup& env) {
  if (auto v = env("VESK_SYNC_STATE")) return std::filesystem::path(*v);
  if (auto v = env("APPDATA")) return std::filesystem::path(*v) / "Vesk Sync";
  if (auto v = env("HOME")) return std::filesystem::path(*v) / "Library/Application Support" / "Vesk Sync";
  return std::filesystem::path(".") / "Vesk Sync";
}

void create_state_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  // mkdir per missing component, so that every folder we make is 0700 from its first moment.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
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

}  // namespace vesk::main
