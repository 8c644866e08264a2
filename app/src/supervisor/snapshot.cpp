/*
 * Builds the picture of the application's state that the window and the tray show, and sends it
 * out. Supervisor::snapshot gathers the state under its locks, Snapshot::to_json writes it for the
 * window, and tray_snapshot picks the part the tray needs. publish is the usual way out, giving
 * the same snapshot first to the tray and then to the window. The update setters change the update
 * state under a lock of its own and then publish.
 */
#include "snapshot.hpp"

#include <algorithm>

#include "tray_status.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

Error invalid_path() { return Error::io(0, "path contains invalid UTF-8 characters"); }

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string_view update_state_name(UpdateStatus::State s) {
  switch (s) {
    case UpdateStatus::State::Idle: return "idle";
    case UpdateStatus::State::Checking: return "checking";
    case UpdateStatus::State::UpToDate: return "upToDate";
    case UpdateStatus::State::Available: return "available";
    case UpdateStatus::State::Downloading: return "downloading";
    case UpdateStatus::State::Installing: return "installing";
    case UpdateStatus::State::Failed: return "failed";
  }
  // Reached only for a value outside the enumeration; the switch returns for each named state.
  return "idle";
}

}  // namespace

// Only the keys that belong to the current state are written, so a reader must look at "state"
// before expecting any other key.
nlohmann::ordered_json UpdateStatus::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = update_state_name(state);
  switch (state) {
    case State::Idle:
    case State::Checking:
      break;
    case State::UpToDate:
      j["checkedAt"] = checked_at;
      break;
    case State::Available:
      j["version"] = text::lossy_utf8(version);
      j["notes"] = text::lossy_utf8(notes);
      break;
    case State::Downloading:
      j["version"] = text::lossy_utf8(version);
      j["done"] = done;
      j["total"] = or_null(total);
      break;
    case State::Installing:
      j["version"] = text::lossy_utf8(version);
      break;
    case State::Failed:
      j["message"] = text::lossy_utf8(message);
      if (!version.empty()) j["version"] = text::lossy_utf8(version);  // an installation's
      break;
  }
  return j;
}

// Most texts are written in a lossy form, so bad UTF-8 in them doesn't stop the snapshot. A pair
// or status that can't be written, or a state folder that isn't valid UTF-8, fails the whole of
// it. The key order holds in the value returned here, but publish converts it to a plain json,
// which sorts its keys.
Result<nlohmann::ordered_json> Snapshot::to_json() const {
  nlohmann::ordered_json j;
  j["signedIn"] = signed_in;
  j["serverUrl"] = text::lossy_utf8(server_url);
  j["username"] = text::lossy_utf8(username);
  j["deviceName"] = text::lossy_utf8(device_name);
  j["computerName"] = text::lossy_utf8(computer_name);
  // ordered_json keeps its members in a vector, so adding another key to j can move them. This
  // reference must not be used after the loop.
  auto& list = j["pairs"] = nlohmann::ordered_json::array();
  for (const auto& p : pairs) {
    VESK_ASSIGN(auto pj, p.to_json());
    list.push_back(std::move(pj));
  }
  j["paused"] = paused;
  j["order"] = to_text(order);
  if (status) {
    VESK_ASSIGN(auto sj, status->to_json());
    j["status"] = std::move(sj);
  } else {
    // An absent value is written as null and its key kept, unlike in the update's JSON, where keys
    // that don't apply are left out.
    j["status"] = nullptr;
  }
  j["progress"] = progress ? progress->to_json() : nlohmann::ordered_json(nullptr);
  j["startError"] = start_error ? nlohmann::ordered_json(text::lossy_utf8(*start_error)) : nlohmann::ordered_json(nullptr);
  j["version"] = version;
  if (!text::valid_utf8(state_dir.native())) return fail(invalid_path());
  j["stateDir"] = state_dir.native();
  j["update"] = update.to_json();
  j["avatar"] = avatar ? nlohmann::ordered_json(text::lossy_utf8(*avatar)) : nlohmann::ordered_json(nullptr);
  j["accent"] = accent ? nlohmann::ordered_json(text::lossy_utf8(*accent)) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<nlohmann::ordered_json> supervisor::snapshot_value(const Snapshot& snapshot) {
  auto j = snapshot.to_json();
  if (!j) return fail(Error::other("JSON error: " + j.error().display()));
  return j;
}

// The tray's folder menu and the notices name folders alike.
std::string supervisor::folder_name(const std::filesystem::path& path) { return tray::folder_name(path); }

TraySnapshot supervisor::tray_snapshot(const Snapshot& s) {
  TraySnapshot t;
  t.signed_in = s.signed_in;
  t.server_url = s.server_url;
  for (const auto& p : s.pairs) t.pairs.push_back({p.id, p.local_path});
  t.paused = s.paused;
  // Without a status the tray's own stays empty, so the tray can tell "no engine status" from a
  // real one.
  if (s.status) t.status = TraySnapshot::EngineStatus{s.status->state, s.status->detail, s.status->signed_out};
  t.start_error = s.start_error;
  if (s.progress)
    t.progress = TraySnapshot::PassProgress{s.progress->phase, s.progress->done, s.progress->total,
                                            s.progress->uploads, s.progress->downloads};
  t.update.state = s.update.state;
  t.update.version = s.update.version;
  t.update.done = s.update.done;
  t.update.total = s.update.total;
  return t;
}

Snapshot Supervisor::snapshot() const {
  Snapshot s;
  s.computer_name = config::computer_name();
  s.state_dir = state_dir_;
  // Held until the return, with avatar_mutex_ and accent_mutex_ taken inside it. Code that holds
  // either of those two must not go on to lock inner_mutex_, or the two orders could deadlock.
  std::lock_guard inner(inner_mutex_);
  if (inner_.config) {
    const auto& c = *inner_.config;
    // A configuration without a token counts as signed out, yet the server, user and pairs are
    // still filled in.
    s.signed_in = inner_.token.has_value();
    s.server_url = c.server_url;
    s.username = c.username;
    s.device_name = c.device_name;
    s.pairs = c.pairs;
    s.paused = c.paused;
    s.order = c.order;
  } else {
    s.device_name = s.computer_name;
  }
  // A status or progress left over from a stopped engine, or one whose loop ended, is never shown.
  if (inner_.engine && !inner_.engine->ended) {
    s.status = inner_.status;
    s.progress = inner_.progress;
  } else if (inner_.signed_in()) {
    // A start error is shown only while signed in and with no engine running, so it never appears
    // beside a live status.
    s.start_error = inner_.start_error;
  }
  s.update = update_status();
  std::lock_guard avatar(avatar_mutex_);
  std::lock_guard accent(accent_mutex_);
  if (avatar_) s.avatar = avatar_->second;
  s.accent = accent_;
  return s;
}

void Supervisor::publish(AppHandle& app) {
  // One publish at a time: the tray and the window get snapshots in the order they were built.
  std::lock_guard publishing(publishing_);
  // Built inside the lock: built before it, an older snapshot could be sent after a newer one.
  Snapshot s = snapshot();
  // The callback runs with publishing_ held, so a slow tray delays every other publish.
  if (options_.tray) options_.tray(s);
  // A snapshot that can't be written isn't sent; the next publish sends a whole one again.
  if (auto j = s.to_json()) app.emit("snapshot", nlohmann::json(*j));
}

void Supervisor::set_update(AppHandle& app, UpdateStatus update) {
  {
    // Released before publish, whose snapshot asks for the update state again.
    std::lock_guard lock(update_state_);
    update_ = std::move(update);
  }
  publish(app);
}

// The busy test and the change happen under one lock, so two callers can't both find the state
// free and start. If the state is Downloading and busy lists it, the call returns false with
// nothing changed or published.
bool Supervisor::set_update_unless(AppHandle& app, std::span<const UpdateState> busy, UpdateStatus update,
                                   const std::function<void()>& also) {
  {
    std::lock_guard lock(update_state_);
    if (std::ranges::find(busy, update_.state) != busy.end()) return false;
    // Runs only once the change is certain, with the lock still held and before update_ takes its
    // new value.
    if (also) also();
    update_ = std::move(update);
  }
  publish(app);
  return true;
}

}  // namespace vesk
