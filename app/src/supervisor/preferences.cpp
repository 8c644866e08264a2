// The configuration edit that every change from the settings window goes through, and the
// preference and engine-control operations: accent colour, transfer order, pause, sync now.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "api/client.hpp"
#include "supervisor.hpp"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 5> kAccents = {"red", "blue", "green", "orange", "purple"};

}  // namespace

Result<void> Supervisor::edit_config(AppHandle& app, const ConfigChange& change) {
  std::unique_lock ops(ops_);
  AgentConfig saved;
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.config) return fail(Error::other("not signed in"));
    AgentConfig copy = *inner_.config;
    VESK_TRY(change(copy));
    VESK_TRY(copy.save(state_dir_));
    inner_.config = copy;
    saved = std::move(copy);
  }
  send_command(Command{Command::Reconfigure{std::move(saved)}});
  publish(app);
  return {};
}

Result<void> Supervisor::set_accent(AppHandle& app, std::string_view colour) {
  if (std::find(kAccents.begin(), kAccents.end(), colour) == kAccents.end())
    return fail(Error::other(fmt::format("unknown colour {}", colour)));
  auto creds = credentials();
  if (!creds) return fail(Error::other("not signed in"));
  VESK_ASSIGN(const Client client, Client::create(creds->first, creds->second));
  VESK_ASSIGN(const UserInfo user, client.set_accent(colour));
  set_accent(user.accent);
  publish(app);
  return {};
}

Result<void> Supervisor::set_order(AppHandle& app, TransferOrder order) {
  return edit_config(app, [order](AgentConfig& c) -> Result<void> {
    c.order = order;
    return {};
  });
}

Result<void> Supervisor::set_paused(AppHandle& app, bool paused) {
  std::unique_lock ops(ops_);
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.config) return fail(Error::other("not signed in"));
    // The flag changes in memory only with the file: a failed save leaves both as they were.
    AgentConfig copy = *inner_.config;
    copy.paused = paused;
    VESK_TRY(copy.save(state_dir_));
    inner_.config = std::move(copy);
  }
  if (options_.paused_saved) options_.paused_saved(paused);
  // Told before `ops` is released, so the engine gets two quick toggles in the order of their
  // saves.
  send_command(Command{Command::SetPaused{paused}});
  ops.unlock();
  publish(app);
  return {};
}

void Supervisor::sync_now() {
  send_command(Command{Command::SyncNow{}});
}

}  // namespace vesk
