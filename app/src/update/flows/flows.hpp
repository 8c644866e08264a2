// The update flows: the check that fills the update state and the pending update, the periodic
// check, the updater built from the signed-in account, and the installation with its restart.
// They reach the server only through the facility (update/updater.hpp), with the supervisor's
// update setup.
//
// The update state guards itself: an installation claims it ("downloading") in one test-and-set
// step, and a check that ends while an installation runs changes neither the state nor the
// pending update.
#pragma once

#include <filesystem>
#include <stop_token>
#include <thread>

#include "app_handle.hpp"
#include "supervisor.hpp"
#include "update/updater.hpp"
#include "util/error.hpp"

namespace vesk::update {

inline constexpr std::string_view kLog = "vesk_sync_app::update";

// States in which neither a check nor an installation starts: one is under way.
inline constexpr UpdateState kBusy[] = {UpdateState::Checking, UpdateState::Downloading, UpdateState::Installing};

// An updater for the signed-in account's server and device token; "sign in to check for
// updates" while signed out. `stop` ends its requests early.
Result<Updater> updater(Supervisor& sup, api::StopCheck stop = {});

// Asks the server once and shows the outcome in the update state; reports nothing to the caller.
// `manual`: the user asked (shows "checking" and a failure, announces nothing).
void check(AppHandle& app, Supervisor& sup, bool manual);
void check(AppHandle& app, Supervisor& sup, bool manual, std::stop_token stop);

// The periodic check: the first one a while after start-up, then one every few hours while
// signed in. Returns when `stop` is requested.
void run(AppHandle& app, Supervisor& sup, std::stop_token stop);

// `run` on a thread of its own, stopped and joined when this ends.
class Periodic {
 public:
  Periodic(AppHandle& app, Supervisor& sup);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  std::jthread thread_;
};

// Downloads the pending update (or the one the server offers now), checks both signatures,
// stops the engine, installs and restarts. Success without doing anything while a check, a
// download or an installation is under way; after a successful installation it returns only
// when the restart is a stand-in.
Result<void> install(AppHandle& app, Supervisor& sup);

// The restart into an installed program: gives up the single-instance name (waiting until the
// bus has let it go), leaves no descriptor open across the exec, and execs the program with this
// process's arguments. Returns only when that fails.
Result<void> replace_process(const std::filesystem::path& executable);

}  // namespace vesk::update
