// Sign-in, sign-out and the previous account's state.
//
// A sign-in takes the new account whole or not at all: the old engine's thread has ended before
// anything is touched; the old account's state files are set aside (renamed) rather than removed
// until config.json and the keychain both hold the new account; a failure puts back what was
// written, and the previous account's engine runs again.
#include "account.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "api/client.hpp"
#include "update/flows/flows.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/trim.hpp"

namespace vesk {

namespace {

using supervisor::kLog;

constexpr std::string_view kSetAside = ".previous";

// The previous account's state files, renamed out of the engine's way until the new account is
// in; put back when the sign-in fails.
class SetAside {
 public:
  explicit SetAside(const std::filesystem::path& dir) : dir_(dir) {}
  // Renames the files that exist; false (with everything put back) when one can't be moved.
  bool take() {
    for (auto name : supervisor::kStateFiles) {
      std::error_code ec;
      auto from = dir_ / name;
      if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
      std::filesystem::rename(from, aside(name), ec);
      if (ec) {
        VESK_LOG(Error, kLog, "can't set {} aside: {}", from.native(), ec.message());
        put_back();
        return false;
      }
      moved_.emplace_back(name);
    }
    return true;
  }
  void put_back() {
    for (const auto& name : moved_) {
      std::error_code ec;
      std::filesystem::rename(aside(name), dir_ / name, ec);
      if (ec) VESK_LOG(Error, kLog, "can't put {} back: {}", (dir_ / name).native(), ec.message());
    }
    moved_.clear();
  }
  // The new account holds: the previous account's files go for good.
  void drop() {
    for (const auto& name : moved_) {
      std::error_code ec;
      std::filesystem::remove(aside(name), ec);
    }
    moved_.clear();
  }

 private:
  std::filesystem::path aside(std::string_view name) const {
    return dir_ / (std::string(name) + std::string(kSetAside));
  }

  std::filesystem::path dir_;
  std::vector<std::string> moved_;
};

// config.json's bytes, none when there is no such file.
std::optional<std::string> read_config_bytes(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Puts config.json back as it was (through "config.json.tmp" and a rename), or removes it when
// there was none.
void put_back_config(const std::filesystem::path& dir, const std::optional<std::string>& bytes) {
  const auto dest = dir / "config.json";
  auto failed = [&](int err) {
    VESK_LOG(Error, kLog, "can't put {} back: {}", dest.native(), errno_text(err));
  };
  if (!bytes) {
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) failed(errno);
    return;
  }
  const auto tmp = dir / "config.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  bool ok = fd::write_all(fd, *bytes).has_value() && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) return failed(err);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) failed(errno);
}

}  // namespace

// ---- the address and the login's errors ----------------------------------------------------------

Result<std::string> supervisor::server_address(std::string_view typed) {
  std::string_view t = text::trim_white_space(typed);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return fail(Error::other("Enter your Vesk server's address"));
  if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
  return "https://" + std::string(t);
}

Error supervisor::login_error(const Error& error, std::string_view address) {
  const HttpFailure* http = error.http();
  if (http == nullptr)
    return Error::other(fmt::format("Can't reach {}. Check the address and your connection.", address));
  if (http->code == "invalid_code")
    return Error::other("That code is wrong. Use the newest code from your app, or a recovery code.");
  // The sign-in page shows its code field when the text begins with this code.
  if (http->code == "two_factor_required")
    return Error::other("two_factor_required: Enter the code from your authenticator app");
  if (http->status == 401) return Error::other("Wrong username or password");
  return error;
}

void supervisor::sign_in_done(AppHandle& app, Supervisor& sup) {
  // The same background check as the periodic update task.
  update::check(app, sup, false);
}

// ---- sign-in -------------------------------------------------------------------------------------

Result<void> Supervisor::sign_in(AppHandle& app, const SignIn& form) {
  std::unique_lock ops(ops_);
  VESK_ASSIGN(const std::string address, supervisor::server_address(form.server));
  const std::string_view typed_name = text::trim_white_space(form.device_name);
  const std::string device_name = typed_name.empty() ? config::computer_name() : std::string(typed_name);

  VESK_ASSIGN(const Client client, Client::create(address, std::nullopt));
  std::optional<std::string_view> code;
  if (form.code) code = *form.code;
  auto answer = client.login(form.username, form.password, device_name, code);
  if (!answer) return fail(supervisor::login_error(answer.error(), address));
  if (!answer->token)
    return fail(Error::other("the server didn't return a device token (is it up to date?)"));
  const std::string token = *answer->token;
  // It goes into every request's Authorization header: no line break may split that request.
  const bool usable = !token.empty() && std::ranges::none_of(token, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (!usable) return fail(Error::other("the server returned a device token that can't be used"));
  const std::string account = answer->user.username;

  // From here on, a failure starts the previous account's engine again.
  auto give_up = [&](Error e) -> Result<void> {
    ensure_engine(app);
    return fail(std::move(e));
  };
  stop_engine();
  wait_engine_gone();

  std::optional<AgentConfig> previous;
  {
    std::lock_guard lock(inner_mutex_);
    previous = inner_.config;
  }
  const bool first = !previous;
  const bool same = previous && previous->server_url == address && previous->username == account;
  AgentConfig next;
  if (same) {
    next = *previous;
  } else {
    auto made = AgentConfig::new_config(address, account, device_name);
    if (!made) return give_up(std::move(made).error());
    next = std::move(*made);
  }
  next.device_name = device_name;

  SetAside aside(state_dir_);
  if (!same && !aside.take()) return give_up(Error::other("can't set the previous account's files aside"));
  const auto old_config = read_config_bytes(state_dir_);
  if (auto saved = next.save(state_dir_); !saved) {
    aside.put_back();
    return give_up(std::move(saved).error());
  }
  Result<void> stored =
      options_.store_token ? options_.store_token(token, next) : fail(Error::other("there is no keyring"));
  if (!stored) {
    put_back_config(state_dir_, old_config);
    aside.put_back();
    // A sentence the user can act on, with the keyring's own words after it.
    return give_up(Error::other("Couldn't save the sign-in in your keyring: it is locked or missing. (" +
                                stored.error().display() + ")"));
  }

  // Both config.json and the keychain hold the new account: it is this one's now.
  {
    std::lock_guard lock(inner_mutex_);
    inner_.config = next;
    inner_.token = token;
    inner_.seen_conflicts.clear();
    inner_.seen_holds.clear();
    inner_.was_signed_out.reset();
  }
  aside.drop();
  if (!same) {
    // Another account's picture and colour aren't this one's.
    set_avatar(std::nullopt);
    set_accent(std::nullopt);
  }
  if (first) {
    if (auto on = app.enable_autostart(); !on)
      VESK_LOG(Warn, kLog, "can't turn on start at login: {}", on.error().display());
  }
  // A start that fails publishes nothing: the form stays, with the error.
  if (auto started = start_engine(app); !started) return started;
  publish(app);
  refresh_account(app);
  app.spawn([&app, this] { supervisor::sign_in_done(app, *this); });
  return {};
}

// ---- sign-out ------------------------------------------------------------------------------------

void Supervisor::sign_out(AppHandle& app) {
  std::unique_lock ops(ops_);
  stop_engine();
  std::optional<AgentConfig> config;
  std::optional<std::string> token;
  {
    std::lock_guard lock(inner_mutex_);
    config = inner_.config;
    token = std::exchange(inner_.token, std::nullopt);
    inner_.start_error.reset();
  }
  if (config && token) {
    if (auto client = Client::create(config->server_url, *token)) {
      if (auto revoked = client->logout(); !revoked)
        VESK_LOG(Warn, kLog, "couldn't revoke the token on the server: {}", revoked.error().display());
    }
  }
  if (options_.delete_token) options_.delete_token();
  {
    std::lock_guard lock(inner_mutex_);
    inner_.status.reset();
  }
  publish(app);
}

void Supervisor::wipe_state() {
  for (auto name : supervisor::kStateFiles) {
    std::error_code ec;
    std::filesystem::remove(state_dir_ / name, ec);
  }
}

void Supervisor::wait_engine_gone() {
  std::lock_guard lifecycle(lifecycle_);
  join_lingering();
}

}  // namespace vesk
