#include <algorithm>
#include <iterator>

#include "update/flows/flows.hpp"
#include "util/log.hpp"

namespace vesk::update {

namespace {

UpdateStatus downloading(const std::string& version, std::uint64_t done, std::optional<std::uint64_t> total) {
  UpdateStatus u;
  u.state = UpdateState::Downloading;
  u.version = version;
  u.done = done;
  u.total = total;
  return u;
}

Result<void> restart_into(const Setup& setup, const std::filesystem::path& executable) {
  if (setup.restart) return setup.restart(executable);
  return replace_process(executable);
}

// After the state was claimed: download with the minisign check, the post-quantum check and the
// signed manifest, and only then the engine's stop, the install and the restart.
Result<void> download_and_install(AppHandle& app, Supervisor& sup, const Update& update) {
  // Before anything is fetched: a program the system installed is updated by the system.
  VESK_TRY(update.check_installable());
  const Setup& setup = sup.options().update;
  const std::string& version = update.version();
  const Clock& clock = *setup.timings.clock;
  std::uint64_t done = 0;
  // The first chunk is always reported.
  auto last_report = clock.now() - std::chrono::seconds(1);
  auto bytes = update.download(
      [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        done += chunk;
        if (clock.now() - last_report < setup.timings.report_every) return;
        last_report = clock.now();
        sup.set_update(app, downloading(version, done, total));
      },
      [] {});
  if (!bytes) return fail(std::move(bytes).error().context("downloading the update"));
  VESK_TRY(verify_download(update, *bytes, setup.pq_key));

  UpdateStatus installing;
  installing.state = UpdateState::Installing;
  installing.version = version;
  sup.set_update(app, std::move(installing));
  VESK_LOG(Info, kLog, "installing Vesk Sync {}", version);
  sup.shutdown();
  auto installed = update.install(*bytes);
  if (!installed) return fail(std::move(installed).error().context("starting the installer"));
  return with_context(restart_into(setup, *installed), "starting the installer");
}

}  // namespace

Result<void> install(AppHandle& app, Supervisor& sup) {
  if (std::ranges::find(kBusy, sup.update_status().state) != std::end(kBusy)) return {};
  std::optional<Update> update = sup.take_pending_update();
  if (!update) {
    // Looked for again without touching the state, the pending slot or the announcements.
    VESK_ASSIGN(const Updater u, updater(sup));
    VESK_ASSIGN(update, u.check());
    if (!update) return fail(Error::other("Vesk Sync is already up to date"));
  }
  // Claimed in one step: of two installations started together only one goes on.
  if (!sup.set_update_unless(app, kBusy, downloading(update->version(), 0, std::nullopt))) return {};

  auto done = download_and_install(app, sup, *update);
  if (done) return {};
  const std::string text = done.error().display();
  VESK_LOG(Error, kLog, "update failed: {}", text);
  UpdateStatus failed;
  failed.state = UpdateState::Failed;
  failed.message = text;
  failed.version = update->version();  // the page tells a failed installation from a failed check
  sup.set_update(app, std::move(failed));
  // Started again only if the failure came after its stop; publishes either way.
  sup.ensure_engine(app);
  return done;
}

}  // namespace vesk::update
