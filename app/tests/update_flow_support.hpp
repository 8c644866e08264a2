// The update flows' tests: the real supervisor with its engine thread over a temporary state
// folder, signed in against the fake server, whose update endpoint offers the committed signed
// packages (minisign signatures made by the test's own key); an executable of the test's own in
// place of the running one, a restart that only records, and injected clocks.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "supervisor_support.hpp"
#include "update/flows/flows.hpp"
#include "update_support.hpp"

namespace vesk::testing {

// Waits (at most a real-time hang guard) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A monotonic clock that moves on by `step` each time it is read; the wall clock stands still.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  Instant now() const override { return Instant{} + std::chrono::hours(1) + step_ * reads_.fetch_add(1); }
  std::int64_t wall_ms() const override { return 1'700'000'000'000; }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant,
                  std::stop_token stop, const std::function<bool()>& pred) const override {
    return cv.wait(lock, stop, pred);
  }
  void set_step(std::chrono::milliseconds step) { step_ = step; }

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<std::int64_t> reads_{0};
};

struct UpdateFlowFixture : SupervisorFixture {
  MinisignKeys keys;
  std::shared_ptr<const Clock> clock = std::make_shared<ManualClock>();
  std::filesystem::path program;  // what an installation replaces
  std::mutex restart_mutex;
  std::vector<std::filesystem::path> restarted;
  std::optional<std::string> restart_fails;
  std::function<void(const Snapshot&)> tray_view;  // the tray's view of each published snapshot

  UpdateFlowFixture() {
    program = dir.write("bin/vesk-sync", "#!/bin/sh\necho old\n");
    ::chmod(program.c_str(), 0755);
    // The update flows' info lines too.
    log::set_filter([](log::Level level, std::string_view target) {
      return level >= log::Level::Warn || (level >= log::Level::Info && target == update::kLog);
    });
  }
  ~UpdateFlowFixture() override { log::set_filter(nullptr); }

  update::Setup setup() {
    update::Setup s;
    s.settings = update::Settings{keys.public_key(), true, true};
    s.pq_key = test_pq_key();
    s.options.executable = program;
    s.options.timeout = std::chrono::seconds(20);
    s.timings.clock = clock;
    s.restart = [this](const std::filesystem::path& p) -> Result<void> {
      std::lock_guard lock(restart_mutex);
      if (restart_fails) return fail(Error::other(*restart_fails));
      restarted.push_back(p);
      return {};
    };
    return s;
  }

  // The supervisor started as the application starts it: signed in (with its engine) or not.
  Supervisor& start(bool signed_in = true) {
    // One engine per state folder: the previous supervisor's goes first.
    if (sup) sup->stop_engine();
    sup.reset();
    app.clear();
    std::filesystem::remove(state_dir() / "config.json");
    if (signed_in) save(config());
    SupervisorOptions o = options();
    o.update = setup();
    o.tray = tray_view;
    o.store_token = [](const std::string&, const AgentConfig&) -> Result<void> { return {}; };
    sup = std::make_unique<Supervisor>(state_dir(), std::move(o));
    sup->init(app);
    return *sup;
  }

  // Offers `package` (a committed one) as `version`, with its post-quantum signature unless
  // `pq` says otherwise, and the notes unless none.
  void offer(const std::string& version = "0.12.0", const std::string& package = "0.12.0",
             std::optional<nlohmann::json> pq = std::nullopt,
             std::optional<std::string> notes = "What's new:\nFaster uploads", bool announce_length = true) {
    const std::string bytes = test_package(package);
    server.updates().put_package("vesk-sync.tar", bytes, announce_length);
    nlohmann::json d = {{"version", version},
                        {"url", server.url() + "/packages/vesk-sync.tar"},
                        {"signature", keys.sign(bytes)}};
    if (notes) d["notes"] = *notes;
    // A discarded value leaves the key out.
    if (!pq || !pq->is_discarded()) d["pqSignature"] = pq ? *pq : nlohmann::json(test_pq_signature(package));
    server.updates().offer(d.dump());
  }

  UpdateStatus state() const { return sup->update_status(); }
  nlohmann::json state_json() const { return nlohmann::json::parse(state().to_json().dump()); }
  std::size_t endpoint_requests() const { return server.requests_to("/api/v1/sync/app/update").size(); }
  std::size_t downloads() const { return server.requests_to("/packages/vesk-sync.tar").size(); }
  bool engine_runs() { return sup->lock()->engine.has_value(); }
  std::uint64_t generation() { return sup->lock()->generation; }
  int engine_stops() {
    std::lock_guard lock(loop.mutex);
    return static_cast<int>(std::ranges::count_if(
        loop.commands, [](const Command& c) { return std::holds_alternative<Command::Stop>(c.value); }));
  }
  std::vector<std::filesystem::path> restarts() {
    std::lock_guard lock(restart_mutex);
    return restarted;
  }

  // The update states the window was sent, in order, repeats of one state dropped; `before`,
  // the state when the test began, is dropped from the front too (the engine's own publishes
  // may repeat it at any time).
  std::vector<nlohmann::json> shown_states(const std::optional<nlohmann::json>& before = std::nullopt) {
    std::vector<nlohmann::json> out;
    for (const auto& s : app.payloads("snapshot")) {
      const auto& u = s.at("update");
      if (out.empty() && before && u == *before) continue;
      if (out.empty() || out.back() != u) out.push_back(u);
    }
    return out;
  }
};

}  // namespace vesk::testing
