/*
 * Carries the engine's status, transfer and progress changes to the window, the tray and the
 * desktop notices. Three threads each wait on one cell. Transfers and progress pass a Throttle and
 * are emitted from their own thread, while a status is numbered and handed to a spawned task that
 * ends in Supervisor::on_status. There late statuses are dropped, notices are worked out against
 * what was seen before, and the new state is stored and published. The generation number lets the
 * supervisor turn away changes from an engine that is no longer the current one.
 */
#include "forward.hpp"

#include <set>

#include "snapshot.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk {

namespace {

// The time since `then`; none while the clock reads earlier than it.
bool elapsed(Clock::Instant now, Clock::Instant then, std::chrono::milliseconds at_least) {
  return now >= then && now - then >= at_least;
}

std::string conflict_key(const StatusConflict& c) { return c.pair + "/" + c.rel; }
// The pair must have a hold. The hold's text is part of the key, so a hold whose text changes
// counts as a new one and is announced again.
std::string hold_key(const PairStatus& p) { return p.id + ":" + p.hold->debug_text(); }

std::string file_name(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The fallback covers a missing configuration and a pair that is no longer in it, since the status
// may name a pair the configuration has since lost.
std::string held_folder_name(const std::optional<AgentConfig>& config, const std::string& pair_id) {
  if (config)
    for (const auto& p : config->pairs)
      if (p.id == pair_id) return supervisor::folder_name(p.local_path);
  return "a synced folder";
}

// Follows one cell until it closes or the thread is stopped.
template <class T, class F>
void follow(std::stop_token stop, WatchReader<T> reader, std::string_view name, F&& on_change) {
  thread::set_name(name);
  while (true) {
    // on_change runs on this thread, so the next wait begins only when it has returned. Every
    // result but Changed ends the thread.
    switch (reader.wait(stop)) {
      case WatchWait::Changed:
        on_change(reader.take());
        break;
      case WatchWait::Closed:
      case WatchWait::Stopped:
      case WatchWait::Timeout:
        return;
    }
  }
}

}  // namespace

supervisor::Throttle::Throttle(const SupervisorTimings& timings, Clock::Instant now)
    : timings_(timings),
      // In the past, so the first event of each kind and the first tray refresh go out at once.
      last_transfer_at_(now - timings.transfer_every),
      last_progress_at_(now - timings.progress_every),
      last_tray_at_(now - timings.tray_every) {}

bool supervisor::Throttle::transfer(const std::optional<Transfer>& t, Clock::Instant now) {
  // No transfer, or one whose done has reached its total, skips the throttle, so the window always
  // learns of the end. Within the interval 40 of 100 is dropped, but 100 of 100 goes out.
  bool moving = t && t->done < t->total;
  if (moving && !elapsed(now, last_transfer_at_, timings_.transfer_every)) return false;
  last_transfer_at_ = now;
  return true;
}

supervisor::Throttle::ProgressStep supervisor::Throttle::progress(const std::optional<Progress>& p, Clock::Instant now) {
  std::optional<std::pair<std::string, ProgressPhase>> key;
  if (p) key = std::pair{p->pair, p->phase};
  // A new pair or phase, or a change between some progress and none, goes to both window and tray
  // at once. Only further counts within the same pair and phase are throttled.
  bool changed = key != last_progress_key_;
  last_progress_key_ = std::move(key);
  ProgressStep step;
  if (changed || elapsed(now, last_progress_at_, timings_.progress_every)) {
    last_progress_at_ = now;
    step.emit = true;
  }
  // The tray has an interval of its own, so one step may emit without refreshing the tray or the
  // other way round. An absent progress always refreshes the tray.
  if (changed || !p || elapsed(now, last_tray_at_, timings_.tray_every)) {
    last_tray_at_ = now;
    step.refresh_tray = true;
  }
  return step;
}

// The members' order matters: handle_ and throttle_ are declared before the threads, so they exist
// before a thread starts and are destroyed only after the threads have been joined.
supervisor::Forwarder::Forwarder(AppHandle& app, Supervisor& sup, std::uint64_t generation, EngineHandle handle)
    : app_(app),
      sup_(sup),
      generation_(generation),
      handle_(std::move(handle)),
      throttle_(sup.options().timings, sup.options().clock->now()) {
  status_ = std::jthread([this](std::stop_token stop) {
    std::uint64_t seq = 0;
    follow(stop, handle_.status, "vesk-forward-status", [&](Status status) {
      // Numbered on this thread, before the task is spawned, so the number keeps the engine's
      // order even if the tasks run in another. The first status gets 1, as on_status refuses a
      // number that isn't above the last one.
      ++seq;
      // The task captures the app and the supervisor but not this Forwarder, so it may still run
      // after the Forwarder is gone.
      app_.spawn([&app = app_, &sup = sup_, g = generation_, seq, s = std::move(status)]() mutable {
        supervisor::status_task(app, sup, g, seq, std::move(s));
      });
    });
  });
  transfer_ = std::jthread([this](std::stop_token stop) {
    follow(stop, handle_.transfer, "vesk-forward-transfer", [&](std::optional<Transfer> t) {
      if (!throttle_.transfer(t, sup_.options().clock->now())) return;
      app_.emit("transfer", t ? nlohmann::json(t->to_json()) : nlohmann::json(nullptr));
    });
  });
  progress_ = std::jthread([this](std::stop_token stop) {
    follow(stop, handle_.progress, "vesk-forward-progress", [&](std::optional<Progress> p) {
      // A refused progress returns before the throttle is asked, so it leaves the intervals and
      // the last key untouched.
      if (!sup_.set_progress(generation_, p)) return;
      auto step = throttle_.progress(p, sup_.options().clock->now());
      if (step.emit) app_.emit("progress", p ? nlohmann::json(p->to_json()) : nlohmann::json(nullptr));
      if (step.refresh_tray) app_.spawn([&sup = sup_] { sup.refresh_tray(); });
    });
  });
}

// The body only asks the threads to stop; the joins follow in the destructors of the jthread
// members.
supervisor::Forwarder::~Forwarder() {
  // Stop all three before joining any, so none waits out another's join.
  status_.request_stop();
  transfer_.request_stop();
  progress_.request_stop();
}

void supervisor::status_task(AppHandle& app, Supervisor& sup, std::uint64_t generation, std::uint64_t seq, Status status) {
  sup.on_status(app, generation, seq, std::move(status));
}

// Working byte by byte leaves UTF-8 whole, because these three characters never occur inside a
// longer sequence. Apply it once per text: a second pass would escape the ampersands written by
// the first.
std::string supervisor::escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool Supervisor::set_progress(std::uint64_t generation, std::optional<Progress> progress) {
  // The check and the store share one lock, so the current generation can't change between them.
  std::lock_guard lock(inner_mutex_);
  if (!inner_.current(generation)) return false;
  inner_.progress = std::move(progress);
  return true;
}

void Supervisor::refresh_tray() {
  // snapshot locks inner_mutex_ itself, so the caller must not hold it.
  if (options_.tray) options_.tray(snapshot());
}

void Supervisor::on_status(AppHandle& app, std::uint64_t generation, std::uint64_t seq, Status status) {
  using supervisor::Notice;
  // Gathered under the lock but shown after its release, as publish also needs inner_mutex_ to
  // build its snapshot.
  std::vector<Notice> notices;
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.current(generation)) return;
    // A status handled after a newer one of the same engine is late: it never replaces it.
    if (seq <= inner_.status_seq) return;
    inner_.status_seq = seq;

    std::set<std::string> conflicts, holds;
    for (const auto& c : status.conflicts) conflicts.insert(conflict_key(c));
    for (const auto& p : status.pairs)
      if (p.hold) holds.insert(hold_key(p));

    // Empty until a status has been handled. Conflicts and holds already there in that first
    // status are remembered without a notice; only later additions are announced.
    if (inner_.was_signed_out) {
      // These pointers lead into status.conflicts, so they must not be used once status is moved
      // away below.
      std::vector<const StatusConflict*> fresh;
      for (const auto& c : status.conflicts)
        if (!inner_.seen_conflicts.contains(conflict_key(c))) fresh.push_back(&c);
      if (fresh.size() == 1) {
        notices.push_back({"Conflict detected",
                           fmt::format("{} was changed here and on another device. It's paused until you pick a "
                                       "version in Vesk.",
                                       supervisor::escape_markup(file_name(fresh.front()->rel)))});
      } else if (fresh.size() > 1) {
        notices.push_back({"Conflicts detected",
                           fmt::format("{} files were changed here and on another device. They're paused until "
                                       "you pick versions in Vesk.",
                                       fresh.size())});
      }
      for (const auto& p : status.pairs) {
        // Each new hold gets a notice of its own, whereas new conflicts share one.
        if (!p.hold || inner_.seen_holds.contains(hold_key(p))) continue;
        auto name = supervisor::escape_markup(held_folder_name(inner_.config, p.id));
        std::string body;
        switch (p.hold->kind) {
          case Hold::Kind::LocalMissing:
            body = fmt::format("{} can't be found on this computer (an unplugged drive?).", name);
            break;
          case Hold::Kind::RemoteMissing:
            body = fmt::format("{}'s folder was removed from the server.", name);
            break;
          case Hold::Kind::Deletes:
            body = fmt::format("{} files were deleted from {} at once. Syncing that folder is paused until you "
                               "choose what to do.",
                               p.hold->count, name);
            break;
        }
        notices.push_back({"A folder needs your attention", std::move(body)});
      }
      // Only the change from signed in to signed out is announced, not each later status that
      // repeats it.
      if (status.signed_out && !*inner_.was_signed_out)
        notices.push_back({"Signed out", "Vesk Sync was signed out. Open it to sign in again."});
    }
    // The sets are replaced, not added to: a conflict that goes away and later returns is
    // announced again.
    inner_.seen_conflicts = std::move(conflicts);
    inner_.seen_holds = std::move(holds);
    inner_.was_signed_out = status.signed_out;
    inner_.status = std::move(status);
  }
  for (const auto& n : notices)
    if (auto shown = app.notify(n.title, n.body); !shown)
      VESK_LOG(Warn, supervisor::kLog, "notification failed: {}", shown.error().display());
  publish(app);
}

}  // namespace vesk
