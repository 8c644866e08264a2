// The application's one owner of state: the account (configuration and device token), the
// running engine and its generation, the last status and progress it reported, what has been
// announced by notification, the update state and the account's picture and accent colour.
//
// Locks, in the order they are taken when more than one is held: `ops` (account and
// configuration operations, held across waits), `lifecycle` (engine starts and stops, held while
// a start waits for its engine and a stop for its thread), `inner` (the fields below it, held
// only for short copies and updates, never across a wait), `update_state`, `avatar`, `accent`;
// `publishing` is taken before `inner` by publish alone; `pending_update` alone or inside
// `update_state` (set_update_unless); `announced_update` and `account_refreshed_at` alone.
// Nothing here is re-entrant.
//
// One engine per state folder: starts and stops are serialised by `lifecycle`; a stop that gives
// up waiting keeps the thread, and the next start waits for it to end before it opens the state
// folder again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "config.hpp"
#include "engine.hpp"
#include "engine/timings.hpp"
#include "tray_status.hpp"
#include "update/setup.hpp"
#include "update/updater.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vesk {

struct Engine;
struct Snapshot;

// The update state shown in the window; changed only through Supervisor::set_update.
struct UpdateStatus {
  using State = UpdateState;  // the tray reads the same states
  State state = State::Idle;
  std::int64_t checked_at = 0;         // UpToDate
  std::string version;                 // Available, Downloading, Installing
  std::string notes;                   // Available
  std::uint64_t done = 0;              // Downloading
  std::optional<std::uint64_t> total;  // Downloading; none when the download gave no length
  std::string message;                 // Failed

  // {"state": ..., then the state's own fields}.
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateStatus&) const = default;
};

// The waits of the supervisor and its forwarder; tests shrink them.
struct SupervisorTimings {
  std::chrono::milliseconds stop_wait{5000};       // for a stopping engine's thread
  std::chrono::milliseconds transfer_every{200};   // "transfer" events while a file moves
  std::chrono::milliseconds progress_every{250};   // "progress" events for one pair and phase
  std::chrono::milliseconds tray_every{2000};      // tray refreshes for one pair and phase
};

// The loop the engine thread blocks on until the engine ends.
using RunLoop = std::function<void(Engine engine, QueueReceiver<Command> commands)>;

struct SupervisorOptions {
  SupervisorTimings timings;
  std::shared_ptr<const Clock> clock = Clock::system();
  // The device token of a loaded configuration (the keychain); none: signed out.
  std::function<std::optional<std::string>(const AgentConfig&)> load_token;
  // Shows a snapshot in the tray; empty: no tray.
  std::function<void(const Snapshot&)> tray;
  // Empty: the engine's own run loop.
  RunLoop run_loop;
  // What every engine starts with; the data folder is always the state folder.
  EngineOptions engine;
  Timings engine_timings;
  // The update flows' keys, waits and restart.
  update::Setup update;
  // The keychain: creates or replaces the device token of the account; removes it (a missing
  // item is silent). Empty: nothing can be stored, and nothing is removed.
  std::function<Result<void>(const std::string& token, const AgentConfig& account)> store_token;
  std::function<void()> delete_token;
  // Test hook: runs in set_paused after the save, before the engine is told.
  std::function<void(bool paused)> paused_saved;
};

// What the sign-in form sends.
struct SignIn {
  std::string server;
  std::string username;
  std::string password;
  std::string device_name;
  std::optional<std::string> code;
};

// One folder of the remote folder browser: its name and server path, and the names of the other
// computers that sync it.
struct RemoteFolder {
  std::string name;
  std::string path;
  std::vector<std::string> computers;
  bool operator==(const RemoteFolder&) const = default;
};

// The running engine.
struct RunningEngine {
  struct Thread;
  EngineHandle handle;
  std::shared_ptr<Thread> thread;
  std::uint64_t generation = 0;
  bool ended = false;  // its loop ended by itself: nothing syncs, a start replaces it
};

class Supervisor {
 public:
  // The fields guarded by `inner`.
  struct Inner {
    std::optional<Status> status;
    std::optional<AgentConfig> config;
    std::optional<std::string> token;
    std::optional<Progress> progress;
    std::set<std::string> seen_conflicts;
    std::set<std::string> seen_holds;
    std::optional<bool> was_signed_out;  // none: the announcement group is unset
    std::optional<RunningEngine> engine;
    std::uint64_t generation = 0;
    // The number of the last status accepted from the current generation: a late report never
    // replaces a newer one.
    std::uint64_t status_seq = 0;
    // From a start's new generation until its engine is in `engine`: the engine's first reports
    // can arrive in between and must not be lost.
    bool starting = false;
    // Why the last start failed, until the next start or sign-out: shown instead of a status.
    std::optional<std::string> start_error;
    // The generation whose loop ended by itself before its start stored it (engine_ended).
    std::uint64_t ended_early = 0;

    bool signed_in() const { return config && token; }
    // Whether reports of `g` come from the engine that is running or starting now.
    bool current(std::uint64_t g) const { return g == generation && (engine ? engine->generation == g : starting); }
  };
  // The guard of `inner` and the fields it protects.
  class Locked {
   public:
    Inner* operator->() const { return inner_; }
    Inner& operator*() const { return *inner_; }

   private:
    friend class Supervisor;
    Locked(std::mutex& m, Inner& inner) : lock_(m), inner_(&inner) {}
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };

  explicit Supervisor(std::filesystem::path state_dir, SupervisorOptions options = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const SupervisorOptions& options() const { return options_; }

  // ---- lifecycle (supervisor.cpp) ----
  // At start-up on the main thread: loads the account, starts the engine when signed in,
  // publishes.
  void init(AppHandle& app);
  // Blocks until the new engine replied. Success when an engine runs already.
  Result<void> start_engine(AppHandle& app);
  // Stops the running engine, waiting for its thread at most the stop wait.
  void stop_engine();
  // Queues a command for the running engine; dropped when none runs.
  void send_command(Command command);
  // Under `ops`: stops the engine.
  void shutdown();
  // Starts the engine when signed in (logging a failure), then publishes.
  void ensure_engine(AppHandle& app);
  // True while a stopped engine's thread still runs (a stop gave up waiting for it).
  bool engine_thread_lingers() const;
  // The user's retry after a failed start: starts the engine (logging a failure), publishes.
  // The error when it still can't start.
  Result<void> retry_start(AppHandle& app);
  // Queues a command that needs a running engine; the reason the user reads when none runs.
  Result<void> command_engine(Command command);
  // On the engine thread, once the loop of generation G ended by itself: shown as the start
  // error in place of its last status, told on the desktop.
  void engine_ended(AppHandle& app, std::uint64_t generation, const Error& error);

  // ---- accessors ----
  Locked lock();
  std::unique_lock<std::mutex> lock_ops();
  std::optional<std::pair<std::string, std::string>> credentials() const;
  bool signed_in() const;
  bool paused() const;
  std::optional<std::string> server_url() const;
  void set_pending_update(std::optional<update::Update> update);
  std::optional<update::Update> take_pending_update();
  UpdateStatus update_status() const;
  bool note_update_version(const std::string& version);
  void set_avatar(std::optional<std::pair<std::string, std::string>> avatar);
  void set_accent(std::optional<std::string> accent);
  // The key of the stored picture (profile.cpp).
  std::optional<std::string> avatar_key() const;
  // Stores the accent; true when it differs from the stored one (profile.cpp).
  bool replace_accent(std::optional<std::string> accent);
  // The pair's folder, or the item at rel inside it (commands/local_path.cpp).
  Result<std::filesystem::path> local_path(const std::string& pair, const std::string& rel) const;

  // ---- status forwarding (forward.cpp) ----
  // Handles the seq-th status of generation G: stores it, announces what is new, publishes.
  void on_status(AppHandle& app, std::uint64_t generation, std::uint64_t seq, Status status);
  bool set_progress(std::uint64_t generation, std::optional<Progress> progress);
  void refresh_tray();

  // ---- snapshot (snapshot.cpp) ----
  Snapshot snapshot() const;
  // Builds a snapshot and hands it to the tray and the window, one publish at a time, so both
  // get snapshots in the order they were built.
  void publish(AppHandle& app);
  void set_update(AppHandle& app, UpdateStatus update);
  // Test and set in one step: unless the state is one of `busy`, runs `also` and replaces the
  // state under the state's lock, then publishes. False, with nothing changed, when it was busy.
  bool set_update_unless(AppHandle& app, std::span<const UpdateState> busy, UpdateStatus update,
                         const std::function<void()>& also = {});

  // ---- account (account.cpp) ----
  // Signs in under `ops`: the new account is taken whole (config.json, the keychain, memory), or
  // nothing of it and the previous account's engine runs again.
  Result<void> sign_in(AppHandle& app, const SignIn& form);
  // Revokes the token, forgets it here and in the keychain; config.json and the state stay.
  void sign_out(AppHandle& app);
  // Removes "state.db", "state.db-wal", "state.db-shm" and "status.json"; errors are ignored.
  void wipe_state();

  // ---- account profile (profile.cpp) ----
  // Signed in: starts loading the picture and accent colour; signed out: clears them.
  void refresh_account(AppHandle& app);
  // The window gained the focus: refreshes unless the last refresh is under 60 s old.
  void on_focus(AppHandle& app);

  // ---- configuration and preferences (preferences.cpp) ----
  using ConfigChange = std::function<Result<void>(AgentConfig&)>;
  // Under `ops`: changes a copy of the configuration, saves it, holds it, hands it to the
  // engine and publishes. A failure leaves memory, config.json and the engine as they were.
  Result<void> edit_config(AppHandle& app, const ConfigChange& change);
  Result<void> set_accent(AppHandle& app, std::string_view colour);
  Result<void> set_order(AppHandle& app, TransferOrder order);
  Result<void> set_paused(AppHandle& app, bool paused);
  void sync_now();

  // ---- remote folder browser (remote.cpp) ----
  Result<std::vector<RemoteFolder>> list_remote(std::string_view folder) const;

 private:
  friend struct EngineThreadAccess;
  void join_lingering();
  // Waits for the thread of an engine whose stop gave up waiting (account.cpp).
  void wait_engine_gone();

  const std::filesystem::path state_dir_;
  const SupervisorOptions options_;
  std::mutex ops_;
  mutable std::mutex lifecycle_;
  std::shared_ptr<RunningEngine::Thread> lingering_;  // under lifecycle_
  mutable std::mutex inner_mutex_;
  Inner inner_;
  mutable std::mutex update_state_;
  UpdateStatus update_;
  std::mutex pending_mutex_;
  std::optional<update::Update> pending_update_;
  std::mutex announced_mutex_;
  std::optional<std::string> announced_update_;
  mutable std::mutex avatar_mutex_;
  std::optional<std::pair<std::string, std::string>> avatar_;  // (picture key, data URL)
  mutable std::mutex accent_mutex_;
  std::optional<std::string> accent_;
  std::mutex refreshed_mutex_;
  std::optional<Clock::Instant> account_refreshed_at_;
  std::mutex publishing_;
};

namespace supervisor {

inline constexpr std::string_view kLog = "vesk_sync_app::supervisor";

// A notice: one desktop notification's title and body.
struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// The engine thread's body: creates the engine, replies once, runs the loop until it returns.
// `reply` gets the handle or the error. Exposed for tests.
void engine_thread(std::function<void(Result<EngineHandle>)> reply, AppHandle& app, Supervisor& sup,
                   AgentConfig config, std::string token, EngineOptions options, std::uint64_t generation);
// Blocks on the run loop with the forwarder beside it; stops and joins the forwarder after. The
// error: the loop ended by itself.
Result<void> run_engine(Engine engine, QueueReceiver<Command> commands, AppHandle& app, Supervisor& sup,
                std::uint64_t generation, EngineHandle handle);

// Bodies are read as markup by the notification server: escape &, < and >.
std::string escape_markup(std::string_view text);

}  // namespace supervisor
}  // namespace vesk
