// The update package on Linux: a tar archive holding exactly "manifest.json" ({"version",
// "platform"}) and the executable "vesk-sync"; its installation beside the running executable;
// and the restart into it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/program.hpp"

namespace vesk::update {

struct Package {
  std::string version;   // manifest.json's "version"
  std::string platform;  // manifest.json's "platform"
  std::string executable;
};

// Reads the archive from memory. Any other entry, a link, a folder, a name with a folder in it,
// a second entry of one name or a missing one refuses the package.
Result<Package> read_package(std::string_view bytes);

// Writes the executable into the target's folder under a temporary name (0755, synced) and
// renames it over the target, so the target is always either the old or the new program.
Result<void> install_executable(std::string_view executable, const std::filesystem::path& target);

// True when the target's folder is not ours to change: its permission bits don't give this user
// write access (root's override aside: a folder a package manager keeps stays its own), or its
// file system is read-only. A folder that can't be looked at is left to the install to report.
bool installed_by_system(const std::filesystem::path& target);

// The running executable's path (without the mark of a replaced file), and the process's
// arguments (argv[0] first).
using program::executable_behind;
using program::running_executable;
Result<std::vector<std::string>> process_arguments();

// Replaces the process image; returns (with errno's value) only when that fails.
using Exec = std::function<int(const std::string& path, const std::vector<std::string>& argv)>;
int exec_process(const std::string& path, const std::vector<std::string>& argv);

// Starts `executable` again with `args` in place of this process. Returns only on failure,
// unless `exec` is a stand-in that returns 0.
Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& args,
                     const Exec& exec = exec_process);

}  // namespace vesk::update
