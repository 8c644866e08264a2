// The account's picture and accent colour: refreshed at start-up, when the window gains the focus
// (at most once a minute) and by the periodic update task; fetched from the server's account
// record, the picture only when its key changed.
#include <glib.h>

#include "account.hpp"
#include "api/client.hpp"

namespace vesk {

namespace {

constexpr std::chrono::seconds kFocusRefreshEvery{60};

}  // namespace

std::optional<std::string> Supervisor::avatar_key() const {
  std::lock_guard lock(avatar_mutex_);
  if (!avatar_) return std::nullopt;
  return avatar_->first;
}

bool Supervisor::replace_accent(std::optional<std::string> accent) {
  std::lock_guard lock(accent_mutex_);
  bool differs = accent_ != accent;
  accent_ = std::move(accent);
  return differs;
}

void Supervisor::refresh_account(AppHandle& app) {
  auto creds = credentials();
  if (!creds) {
    set_avatar(std::nullopt);
    set_accent(std::nullopt);
    return;
  }
  {
    std::lock_guard lock(refreshed_mutex_);
    account_refreshed_at_ = options_.clock->now();
  }
  app.spawn([&app, this, address = std::move(creds->first), token = std::move(creds->second)] {
    supervisor::load_account(app, *this, address, token);
  });
}

void Supervisor::on_focus(AppHandle& app) {
  std::optional<Clock::Instant> stamp;
  {
    std::lock_guard lock(refreshed_mutex_);
    stamp = account_refreshed_at_;
  }
  // A stamp in the future counts as too recent.
  if (stamp) {
    auto now = options_.clock->now();
    if (now < *stamp || now - *stamp < kFocusRefreshEvery) return;
  }
  refresh_account(app);
}

std::string supervisor::picture_url(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string url = "data:image/webp;base64," + std::string(encoded);
  g_free(encoded);
  return url;
}

void supervisor::load_account(AppHandle& app, Supervisor& sup, const std::string& address,
                              const std::string& token) {
  auto client = Client::create(address, token);
  if (!client) return;
  auto user = client->me();
  if (!user) return;
  const bool accent_changed = sup.replace_accent(user->accent);
  if (!user->avatar) {
    sup.set_avatar(std::nullopt);
    sup.publish(app);
    return;
  }
  if (sup.avatar_key() == user->avatar) {
    if (accent_changed) sup.publish(app);
    return;
  }
  auto picture = client->avatar(user->id, *user->avatar);
  if (picture && *picture) {
    sup.set_avatar(std::pair{*user->avatar, picture_url(**picture)});
    sup.publish(app);
    return;
  }
  // No picture (404) or a failed download: the one shown stays.
  if (accent_changed) sup.publish(app);
}

}  // namespace vesk
