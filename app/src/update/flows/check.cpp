#include <algorithm>
#include <iterator>

#include "update/flows/flows.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk::update {

namespace {

// States that only the installation under way may change.
constexpr UpdateState kInstalling[] = {UpdateState::Downloading, UpdateState::Installing};

UpdateStatus state(UpdateState s) {
  UpdateStatus u;
  u.state = s;
  return u;
}

}  // namespace

Result<Updater> updater(Supervisor& sup, api::StopCheck stop) {
  auto credentials = sup.credentials();
  if (!credentials) return fail(Error::other("sign in to check for updates"));
  const Setup& setup = sup.options().update;
  Options options = setup.options;
  if (stop) options.stop = std::move(stop);
  // Built anew for every check, so a new sign-in's server and token are used at once.
  return Updater::create(credentials->first, credentials->second, setup.settings, std::move(options));
}

void check(AppHandle& app, Supervisor& sup, bool manual) {
  check(app, sup, manual, std::stop_token{});
}

void check(AppHandle& app, Supervisor& sup, bool manual, std::stop_token stop) {
  if (std::ranges::find(kBusy, sup.update_status().state) != std::end(kBusy)) return;
  if (manual && !sup.set_update_unless(app, kBusy, state(UpdateState::Checking))) return;

  api::StopCheck stopped;
  if (stop.stop_possible()) stopped = [stop] { return stop.stop_requested(); };
  auto found = [&]() -> Result<std::optional<Update>> {
    VESK_ASSIGN(const Updater u, updater(sup, stopped));
    return u.check();
  }();
  if (stop.stop_requested()) return;  // the application is ending

  if (!found) {
    const std::string text = found.error().display();
    VESK_LOG(Warn, kLog, "update check failed: {}", text);
    if (manual) {
      UpdateStatus failed = state(UpdateState::Failed);
      failed.message = text;
      sup.set_update_unless(app, kInstalling, std::move(failed));
    }
    return;
  }

  if (!*found) {
    UpdateStatus up_to_date = state(UpdateState::UpToDate);
    up_to_date.checked_at = sup.options().update.timings.clock->wall_ms();
    sup.set_update_unless(app, kInstalling, std::move(up_to_date),
                          [&] { sup.set_pending_update(std::nullopt); });
    return;
  }

  UpdateStatus available = state(UpdateState::Available);
  available.version = (*found)->version();
  available.notes = (*found)->notes().value_or("");
  const std::string version = available.version;
  const bool shown = sup.set_update_unless(app, kInstalling, std::move(available),
                                           [&] { sup.set_pending_update(std::move(*found)); });
  // Announced once per version, and only by the checks the user didn't ask for: a manual check
  // neither announces nor counts as announced.
  if (shown && !manual && sup.note_update_version(version)) {
    // A notice that can't be shown is dropped: the tray and the page show the update too.
    (void)app.notify(fmt::format("Vesk Sync {} is available", version),
                     "Choose Update in Vesk Sync (or its tray menu) to install it.");
  }
}

void run(AppHandle& app, Supervisor& sup, std::stop_token stop) {
  const Timings& t = sup.options().update.timings;
  auto next = t.clock->now() + t.first_check;
  while (t.clock->sleep_until(next, stop)) {
    if (sup.signed_in()) {
      check(app, sup, false, stop);
      if (stop.stop_requested()) break;
      sup.refresh_account(app);
    }
    next = t.clock->now() + t.every;
  }
}

Periodic::Periodic(AppHandle& app, Supervisor& sup)
    : thread_([&app, &sup](std::stop_token stop) {
        thread::set_name("update-check");
        run(app, sup, std::move(stop));
      }) {}

Periodic::~Periodic() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vesk::update
