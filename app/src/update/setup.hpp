// What the application's update flows start with: the facility's settings and options, the
// post-quantum key, the waits of the periodic check and of the download's progress reports with
// the clock they are read on, and the restart into an installed program. The defaults are the
// built-in ones; tests hand in their own keys, an executable to replace, a clock and a restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "update/keys.hpp"
#include "update/updater.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vesk::update {

struct Timings {
  std::chrono::milliseconds first_check{20'000};  // after start-up
  std::chrono::milliseconds every{21'600'000};    // after the end of the previous check
  std::chrono::milliseconds report_every{150};    // between "downloading" states
  std::shared_ptr<const Clock> clock = Clock::system();
};

// Replaces the process with the installed program; returns only when that fails.
using Restart = std::function<Result<void>(const std::filesystem::path& executable)>;

struct Setup {
  Settings settings = built_in_settings();
  Options options;
  std::string pq_key{kPqUpdateKey};
  Timings timings;
  Restart restart;  // empty: exec the program with this process's arguments
};

}  // namespace vesk::update
