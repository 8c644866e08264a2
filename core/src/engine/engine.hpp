// The Engine: the sync engine of one signed-in account. Everything it knows lives in this one
// record: the configuration, the API client, the state database, the runtime record of every
// folder pair with its pending work, the retry table, the activity log, the counters, the watcher
// and the connection flags.
//
// Thread rule: the run loop's thread owns the Engine and changes its fields without locks; passes,
// commands and actions run on that thread one at a time. Other threads reach it only through the
// queues, the three watch cells, the interrupt flag and `saved_progress` (which has its own lock).
// Member functions are grouped below under the file that defines them.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "config.hpp"
#include "../engine.hpp"  // the public face (a plain "engine.hpp" would find this file)
#include "engine/held_hashes.hpp"
#include "engine/timings.hpp"
#include "events.hpp"
#include "ignore.hpp"
#include "state.hpp"
#include "util/bounded_queue.hpp"
#include "util/dirwalk.hpp"
#include "util/error.hpp"
#include "util/watch_cell.hpp"

namespace vesk {

// The log target of the engine's passes and actions without one of their own.
inline constexpr std::string_view kEngineLogTarget = "vesk_sync_core::engine";

struct Action;
struct WatchBatch;  // a debounced batch of the file watcher
class Watcher;      // the running file watcher
class Gathered;     // a pass's view of one pair (engine/gathered.hpp)
namespace engine {
struct Swept;  // one sweep of a pair's scopes (engine/passes/gather.hpp)
}
struct Dispatched;  // where an action runs (engine/job.hpp)
struct LocalCopy;
struct UploadDone;
class HashingPool;  // engine/hashing.hpp
struct TextHash;      // engine/gathered.hpp
struct RelKey;
template <class T, class Key>
class RowTable;
struct DeferredItem;
struct PassWork;      // engine/passes/pass_work.hpp
struct PassPlan;
struct QuietRound;
struct PlanInput;     // planner.hpp
struct PlanSummary;
class Pool;         // engine/pool.hpp
struct Job;
struct Fetched;
struct SentUpload;

// One unit of pending work of a pair: compare the subtree at rel again (Tree; "" is the whole
// pair), or only the item at rel (File).
struct Scope {
  enum class Kind { Tree, File };
  Kind kind = Kind::Tree;
  std::string rel;

  static Scope tree(std::string rel) { return {Kind::Tree, std::move(rel)}; }
  static Scope file(std::string rel) { return {Kind::File, std::move(rel)}; }
  static Scope whole() { return {Kind::Tree, {}}; }
  bool is_whole() const { return kind == Kind::Tree && rel.empty(); }
  bool operator==(const Scope&) const = default;
};

// The runtime record of one configured pair.
struct PairRt {
  PairConfig config;                      // never changed in place
  std::optional<std::int64_t> last_sync;  // ms since the Unix epoch
  std::optional<Hold> hold;
  std::vector<Scope> scopes;                    // pending work in arrival order
  std::optional<std::filesystem::path> root;    // the canonical local folder; none when missing
  std::shared_ptr<const IgnoreRules> ignore;    // a pass keeps the rules it took at its start
  bool apply_deletes = false;                   // the next pass deletes on the server without the hold
  bool restore_deletes = false;                 // the next pass restores the held items
  // Files this pair's passes deleted on the server lately, with when: they count against its next
  // limits, so that one user action split over passes is held as a whole. The user's answer to a
  // hold clears them.
  std::vector<std::pair<Clock::Instant, std::uint64_t>> server_deletes;
  std::uint64_t marked = 0;                     // how many scopes mark() has pushed, ever
  // What the last sweep of the whole pair read, so that the next one makes room for its rows at
  // once: a list grown by doubling past the allocator's mapping threshold is mapped and copied
  // again at every step, every pass.
  struct SweptRows {
    std::size_t base = 0, local = 0, remote = 0;
  } swept_rows;

  // Appends; never merges or de-duplicates.
  void mark(Scope scope);
};

// An item to look at again later.
struct Retry {
  Clock::Instant at;     // next due
  Clock::Instant since;  // first wait; never changed afterwards
  std::uint32_t attempts = 0;
  bool scheduled = false;
};

struct RetryKey {
  std::string pair;
  std::string rel;
  bool operator==(const RetryKey&) const = default;
};

// A string hash with a seed drawn at start, so the tables' order can't be predicted from outside.
struct SeededHash {
  std::size_t seed = std::random_device{}();
  std::size_t operator()(std::string_view s) const;
  std::size_t operator()(const RetryKey& k) const;
};

using RetryTable = std::unordered_map<RetryKey, Retry, SeededHash>;
using HashSet = std::unordered_set<std::string, SeededHash>;

// How a finished action ended.
struct Outcome {
  struct Done {};
  struct Failed {
    Error error;
  };
  struct NotReady {
    std::string reason;
  };
  std::variant<Done, Failed, NotReady> value;

  static Outcome done() { return {Done{}}; }
  static Outcome failed(Error e) { return {Failed{std::move(e)}}; }
  static Outcome not_ready(std::string reason) { return {NotReady{std::move(reason)}}; }
};

// The main pass's progress while a side pass shows its own. `value`: none = nothing saved;
// a saved none = no progress was shown then.
struct SavedProgress {
  std::mutex mutex;
  std::optional<std::optional<Progress>> value;
};

// The run loop's two input queues, parked in the engine while a cycle runs.
struct EventQueues {
  QueueReceiver<WatchBatch> batches;
  QueueReceiver<ServerEvent> server_events;
};

struct EngineCreated;

struct Engine {
  AgentConfig config;
  Client api;
  EngineOptions options;
  Timings timings;
  State state;
  std::vector<PairRt> pairs;
  std::vector<std::string> queued;    // pairs put off by the side-pass size check
  std::deque<Activity> activity;      // newest first, at most 200
  RetryTable retries;
  std::optional<std::string> main_pass;
  std::optional<std::string> side_pass;
  Clock::Instant pass_started;
  std::optional<std::int64_t> last_sync;
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::uint64_t copies = 0;
  std::uint64_t part_limit = 0;
  bool quick_transfers = false;
  bool info_known = false;
  bool wake = true;
  bool online = false;
  bool signed_out = false;
  HashSet known_hashes;
  // Hashes of small new files the running passes keep out of the hash cache until they end.
  engine::HeldHashes held_hashes;
  // Server items the feed wrote or took out of the table while a pass ran: the answer to a
  // request the pass had sent before (an upload, a new folder) may be older than that, and must not
  // bring back an item deleted or moved since. Emptied when a cycle of passes starts.
  HashSet fed_ids;
  WatchCell<Status> status_tx;
  WatchCell<std::optional<Progress>> progress_tx;   // copies go to the transfers' byte callbacks
  WatchCell<std::optional<Transfer>> transfer_tx;
  std::unique_ptr<SavedProgress> saved_progress;
  std::shared_ptr<std::atomic<bool>> interrupt;
  std::optional<EventQueues> event_queues;
  std::shared_ptr<Watcher> watcher;
  std::vector<std::filesystem::path> watched_roots;
  // Pairs whose synced rows must still be forgotten (a Reconfigure that changed their folders
  // couldn't); their passes wait until that succeeds. Noted in the state database as well, and
  // loaded from it at start.
  std::vector<std::string> unforgotten;
  // The lock on "engine.lock" in the state folder, held for the engine's life: two engines on
  // one folder would write one database and move the same files.
  dirwalk::Fd folder_lock;

  // ==== engine.cpp ==============================================================================
  // Creates the state folder, opens the database, builds the client, the cells, the flag, the
  // command queue and one runtime record per pair.
  static Result<EngineCreated> create(AgentConfig config, std::string token, EngineOptions options,
                                      Timings timings = {});
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();
  // The pair with this identifier (byte for byte, the first one), or nullptr.
  PairRt* find_pair(std::string_view id);
  const PairRt* find_pair(std::string_view id) const;

  // ==== pair_runtime.cpp ========================================================================
  // Puts the pass's scopes back on pair `index` after what arrived meanwhile; gives the
  // Interrupted error, which the caller returns at once.
  Error requeue(std::size_t index, const std::vector<Scope>& scopes);
  // Appends the scope to the first pair with this identifier; drops it when there is none.
  void mark_pair(std::string_view pair_id, Scope scope);

  // ==== commands.cpp ============================================================================
  // Applies one command (any but Stop) and publishes. The watcher sender restarts the watcher
  // on Reconfigure.
  void command(Command command, const QueueSender<WatchBatch>& watcher_tx);
  // Before a pass of the pair: forgets its synced rows if a Reconfigure couldn't. True when the
  // pair may run (nothing left to forget).
  bool retry_forget(std::string_view pair_id);
  // At start: forgets the synced rows of pairs whose folders changed while no engine ran, then
  // takes the configured pairs whose old rows the database notes as still to forget.
  void load_unforgotten();

  // ==== activity.cpp ============================================================================
  void log(std::string_view pair, std::string_view rel, std::string_view kind, std::string_view text);
  // An "error" entry with the error and its causes, then a retry later.
  void failed(std::string_view pair, std::string_view rel, const Error& error);
  // When to look again at a file still being written: once its upload quiet time has passed,
  // at most the busy re-look.
  std::chrono::milliseconds still_written_delay(std::string_view pair, std::string_view rel) const;
  // Puts the item off: after `delay`, or after the back-off of its attempts.
  void later_in(std::string_view pair, std::string_view rel, std::string_view reason,
                std::optional<std::chrono::milliseconds> delay = std::nullopt);
  // Settles a finished action; gives the error that must stop the pass (an interruption or a
  // network failure), else nothing.
  Result<void> settle(std::string_view pair, const Action& action, Outcome outcome, std::uint64_t bytes);

  // ==== status.cpp ==============================================================================
  Status status() const;
  // Writes "status.json" and replaces the cell's value. Never fails.
  void publish();
  void set_busy(bool busy);
  // Records that the server was unreachable or refused the device; doesn't publish.
  void went_offline(const Error& error);

  // ==== progress.cpp ============================================================================
  // Shows a pass's progress, obeying the side-pass rule.
  void set_progress(std::optional<Progress> progress);
  // The main pass's progress: the saved one during a side pass's takeover, else the one shown.
  std::optional<Progress> main_progress() const;
  // After a side pass: clears `side_pass` and puts the saved main progress back, if any was saved
  // (a saved "nothing shown" empties the cell).
  void give_back_progress();

  // ==== passes/content_stage.cpp ================================================================
  // The content gather's hashing: changed files get their hash from the cache or from reading
  // them on the hashing pool; files still being written or unreadable go to `deferred` and leave
  // `local`. Fails with the worker's failure, or Interrupted after a result when a command waits.
  Result<void> hash_changed(const PairConfig& pair, const RowTable<BaseItem, RelKey>& base,
                            RowTable<LocalItem, RelKey>& local, std::vector<DeferredItem>& deferred);
  // Writes the hashes held for the pair into the hash cache; a failure only costs reading the
  // files again.
  void write_held_hashes(std::string_view pair_id);
  // Forgets a file's remembered hash, held or written.
  void forget_hash(std::string_view pair_id, std::string_view rel);

  // ==== passes/sync_pass.cpp ===================================================================
  // The start of a pass of pair `index`: progress cleared, the pair copied, both roots checked
  // (a missing one holds the pair and gives none), the scopes taken and widened, the retries
  // inside them unscheduled.
  std::optional<PassWork> begin_pass(std::size_t index);
  // What a pass returns for an error: an interruption or a network failure puts its scopes back
  // (an interruption gives the Interrupted error); the error otherwise comes back unchanged.
  Error pass_failed(const PassWork& work, Error error);
  // After a failed move: every scope of the pass gets a retry no sooner than 5 s from now.
  void retry_moves_later(const PassWork& work);
  // A side pass costing too much beside the main pass gives its scopes back and queues its pair.
  bool gave_back(const PassWork& work, const PlanSummary& summary);
  // The contents of the plan's large uploads that the server holds; empty on any failure.
  HashSet known_contents(std::span<const Action> plan, const Gathered& view);
  // The end of a completed pass: problems written per scope, retries pruned, decisions cleared.
  Result<void> end_pass(const PassWork& work);
  // One pass of pair `index`: root checks, moves, the content gather and plan, and carrying it out.
  Result<void> pass(std::size_t index);
  // Reads the pair's ignore rules again when their file changed since they were read; true then.
  bool reload_ignore(PassWork& work);
  // What the last move round read when it moved nothing: its view when every file matches its
  // synced row (nothing to hash), else its sweep.
  using MoveRead = std::variant<engine::Swept, Gathered>;
  // The content stage's view: the last move round's read stands when it moved nothing (the disk
  // and the store are as it read them), viewed with the content stage unless settled; after a
  // move, or with no round, the pair is read again.
  Result<Gathered> content_view(PassWork& work, std::optional<MoveRead> unmoved);

  // ==== passes/carry_out.cpp ===================================================================
  // Carries out the ordered plan of a pass and ends it; `sizes` prices downloads by server id.
  Result<void> carry_out(PassWork& work, const Gathered& view, std::span<const Action> plan,
                         const std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>& sizes,
                         const PlanSummary& summary);

  // ==== passes/plan_pass.cpp ===================================================================
  // The planner's input from a view of the pass, with the deletion limit as it stands now.
  PlanInput plan_input(const PassWork& work, const Gathered& view) const;
  // The items put off go to the retries; then the content plan, ordered, with its sizes and counts.
  // A quiet move round's input and index serve the plan when they are of this view.
  PassPlan plan_pass(const PassWork& work, const Gathered& view, const QuietRound* quiet = nullptr);
  // Whether an item the scan leaves out (ignored, a link, a special file) holds rel's place here.
  bool left_alone_here(const PassWork& work, const Gathered& view, std::string_view rel) const;
  // Counts files a pass deleted on the server against the pair's next limits; not those the
  // user chose to delete. Notes the count in the database, in the caller's batch when it has one.
  [[nodiscard]] Result<void> deleted_on_server(std::string_view pair_id, std::uint64_t files);
  // Takes back the pair's recent server deletions noted in the database (at start, or when a
  // Reconfigure makes its record afresh).
  void load_server_deletes(PairRt& rt) const;

  // ==== heartbeat.cpp ===========================================================================
  // The one-shot heartbeat: nothing while signed out; success sets `online`, 401 `signed_out`.
  // `stop` ends a request that hangs (at shutdown the loop can't wait out the read time-out).
  void send_heartbeat(const api::StopCheck& stop = {});
  // Starts the heartbeat task with its own copy of the client; it ends when the thread is
  // stopped or the status cell closes.
  std::jthread start_heartbeat() const;

  // ==== watching.cpp ============================================================================
  // Resolves every pair's folder again, then starts a watcher of the configured folders with a
  // handler that sends into `tx`, unless a running watcher watches the same list. Failures are
  // logged as activity; a folder that can't be watched now is watched once it is there.
  void start_watcher(QueueSender<WatchBatch> tx);
  // Turns one watcher batch into scopes of the pairs whose folders hold its paths. Never fails.
  void fs_event(WatchBatch batch);
  // Folders that appeared while running and could not be watched (the limit of watches): tried
  // again, each compared in its pairs, as nothing told what happened in it meanwhile.
  void watch_unwatched();
  // The pair's folders that can't be watched, as problems (rel, reason).
  std::vector<std::pair<std::string, std::string>> unwatched_problems(const PairRt& pair) const;

  // ==== recording.cpp ===========================================================================
  // Writes of the remote and base tables for the change feed and for items brought into step.
  // Failures of the store or of a local file come back unchanged.

  // What a base row records of a local file: its size, time (ms) and identity.
  struct LocalFacts {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<std::string> file_id;
  };
  // The file at rel as it is now, a symbolic link not followed; reached through `kept` when given.
  Result<LocalFacts> read_local_facts(const PairConfig& pair, std::string_view rel,
                                      dirwalk::Folders* kept = nullptr) const;
  // Records one server item of the change feed and pushes scopes onto the pairs it concerns.
  Result<void> apply_change(const Entry& item);
  // Stores a server item as a request's answer gave it, unless the feed has told of it since.
  Result<void> put_answered(const Entry& item);
  // Notes that the feed told of a server item (see fed_ids).
  void fed(std::string_view id);
  // Pushes the scope of the server path onto every pair that holds it; the pair's own server
  // folder gone sets the pair's hold. Never fails.
  void mark_remote_path(std::string_view path, bool is_dir);
  Result<void> put_dir_base(const PairConfig& pair, std::string_view rel, const Entry& item);
  // Records a synced file with `facts`, or with the file as read now when none are given.
  Result<void> put_file_base(const PairConfig& pair, std::string_view rel, const Entry& item, std::string_view hash,
                             std::optional<LocalFacts> facts = std::nullopt);
  // True when the feed told of a request's answered item since and the table no longer holds it
  // where the answer put it (deleted or moved by another device meanwhile).
  bool gone_since_answer(const Entry& answered) const;
  Result<void> made_remote_dir(const PairConfig& pair, std::string_view rel, const Entry& item);
  // Gives the local item the name the server gave it. A name that isn't one plain name is refused.
  Result<void> follow_server_name(const PairConfig& pair, std::string_view rel, std::string_view name);
  // Records an item both sides hold (a Link action).
  Result<void> link(const PairConfig& pair, std::string_view rel, std::string_view item_id, const Gathered& view);
  // Records a file placed on the server by an upload or a server-side copy.
  Result<void> uploaded(const PairConfig& pair, std::string_view rel, bool replaced, const UploadDone& done);

  // ==== dispatch.cpp ============================================================================
  // Where an action runs: a pooled job, not yet, or in the pass.
  Dispatched dispatch(const PairConfig& pair, const Action& action, const Gathered& view) const;
  // The file's metadata when it can be uploaded now; else the reason to wait ("vanished",
  // "changed while syncing", "still being written", "open in Office").
  std::expected<struct ::stat, std::string> upload_check(const PairConfig& pair, std::string_view rel,
                                                         const Gathered& view,
                                                         dirwalk::Folders* kept = nullptr) const;
  // A local file of any configured pair that holds the content of the server file, to copy
  // instead of downloading; none for contents below 64 KiB.
  std::optional<LocalCopy> local_copy_source(const PairConfig& pair, std::string_view rel, const Entry& entry) const;

  // ==== passes/run_loop.cpp ======================================================================
  // The engine thread's body: the start, the cycles and the shutdown. Returns once a Stop was
  // taken or the command queue closed; never throws. The error: the loop ended by itself, through
  // an internal error ("the sync engine stopped: ..."), and nothing syncs any more.
  static Result<void> run(Engine engine, QueueReceiver<Command> commands);
  // The start-up step: who we are, every pair's listing, the change feed, the conflict catch-up
  // and a heartbeat. The first failing step ends it with its error.
  Result<void> check_account();
  // The timer's work: due retries become scopes, an offline engine is woken, a missing folder
  // that is back gets a whole-pair scope.
  void fire_retries();
  // Set while the live stream is down: every cycle reads the change feed until a "hello".
  bool stream_down = false;
  // The conflict catch-up runs in the next cycle that reaches the server (after an offline
  // period, a reopened stream, a start cut short or a catch-up that couldn't read the list).
  bool catch_up_due = false;
  // When the next wait ends: the cycle timer, or the earliest retry, or at once when the last
  // cycle left work that nothing else would wake the loop for.
  Clock::Instant wait_deadline() const;
  // What the loop shows of itself to whoever holds a copy (tests wait on it for quiet).
  struct LoopProbe {
    std::atomic<std::uint64_t> idle_waits{0};  // waits begun with every queue empty
    std::atomic<bool> waiting{false};          // asleep in the wait now
    std::atomic<bool> runnable{false};         // some pair had work it could run at the wait
    std::atomic<std::int64_t> next_due_ms{-1}; // ms from the wait's start to its deadline
    std::atomic<std::uint64_t> server_events{0};  // live server events taken in
    // A file name a test writes to mark a point in the watcher's stream; set before the loop
    // runs, empty for none.
    std::string fence_name;
    // At the wait's start: when the newest event of the fence file taken in was first seen
    // (steady clock, ns since its epoch), whether online, and the stored feed position.
    std::atomic<std::int64_t> fence_event_ns{0};
    std::atomic<bool> online{false};
    void set_cursor(std::string c) {
      std::lock_guard lock(mutex);
      cursor_ = std::move(c);
    }
    std::string cursor() const {
      std::lock_guard lock(mutex);
      return cursor_;
    }
    // The fields as one wait stored them: read again until the same wait held from the first read
    // to the last (still asleep, no wait begun since), so a stale field never passes beside a
    // fresh one.
    struct Reading {
      std::uint64_t idle_waits = 0;
      bool waiting = false;
      bool runnable = false;
      std::int64_t next_due_ms = -1;
      std::int64_t fence_event_ns = 0;
      bool online = false;
      std::string cursor;
    };
    Reading read() const {
      for (;;) {
        Reading r;
        r.idle_waits = idle_waits.load();
        r.runnable = runnable.load();
        r.next_due_ms = next_due_ms.load();
        r.fence_event_ns = fence_event_ns.load();
        r.online = online.load();
        r.cursor = cursor();
        r.waiting = waiting.load();
        if (!r.waiting || idle_waits.load() == r.idle_waits) return r;
      }
    }

   private:
    mutable std::mutex mutex;
    std::string cursor_;
  };
  std::shared_ptr<LoopProbe> probe = std::make_shared<LoopProbe>();

  // ==== passes/server_events.cpp ================================================================
  void on_server_event(ServerEvent event);
  // One watcher batch taken in: fs_event, with the time of its newest fence event kept for the
  // probe.
  void take_batch(WatchBatch batch);
  std::chrono::steady_clock::time_point fence_event{};
  // Every waiting watcher batch, then every waiting server event; nothing while the wait holds
  // the queues.
  void drain_events();
  // Settles the open conflicts that were resolved on the server while we weren't listening;
  // clears `catch_up_due` once it has read the list (or there was nothing to ask about).
  void catch_up_conflicts();

  // ==== passes/cycle.cpp ========================================================================
  // One cycle: the change feed when there may be news, the server's information once per online
  // period, then each pair with work its main pass.
  void run_passes();
  void server_info();
  // Set by a cycle that visited every pair when a pair it had already looked at got new work
  // it could run (a side pass drained the batch or event that would have woken the wait, a pass
  // marked its own pair again): the next wait ends at once instead of sleeping on it.
  bool work_left = false;

  // ==== passes/side_passes.cpp ==================================================================
  // From inside a long main pass: the other pairs with work get a pass of their own. An error is
  // always a network failure or an interruption, which stops the main pass.
  Result<void> side_passes();

  // ==== hashing.cpp =============================================================================
  // The workers that hash and copy local files off the run loop, made at first use and shared
  // with whoever must outlive a pass.
  std::shared_ptr<HashingPool> hashing;
  HashingPool& hashing_pool();

  // ==== actions/download.cpp ====================================================================
  // A Download carried out in the pass: a local copy of the same content, or the server's bytes
  // into the part file (stopped by the interrupt flag, the part file kept), then place_file.
  Outcome download_file(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                        const Gathered& view, bool trash);
  // Puts a filled part file in place of the target once nothing changed on either side, and
  // records it. `etag` is the answer's entity tag (empty: none), `sha256` the part file's hash.
  Outcome place_file(std::string_view etag, std::string_view sha256, std::optional<std::string> copied_from,
                     const PairConfig& pair, std::string_view rel, std::string_view item_id, const Gathered& view,
                     bool trash);
  // Removes the part files (by rel) that the engine made (noted or marked) and that the plan
  // continues no download or comparison into (engine::find_part_files lists them).
  void drop_stale_parts(const PairConfig& pair, std::span<const std::string> part_rels, std::span<const Action> actions);
  // Tests only: called between the last check of the target and its replacement, and once the
  // old file is swapped out and the folder synced, before the old file is removed.
  std::function<void(std::string_view rel)> before_replace;
  std::function<void(std::string_view rel)> after_swap;

  // ==== actions/upload.cpp ======================================================================
  // A multipart upload of the file at rel without its completion: the session sent, or the
  // outcome that ended it (NotReady or Failed). `checked` is the metadata upload_check passed; a
  // file that no longer has its size and time is not sent.
  std::expected<SentUpload, Outcome> upload(const PairConfig& pair, std::string_view rel,
                                            const struct ::stat& checked, std::string_view on_conflict,
                                            std::optional<std::string> if_match,
                                            std::optional<std::string> sha256);
  Outcome complete_upload(const SentUpload& sent, std::int64_t mtime, const PairConfig& pair, std::string_view rel,
                          const Gathered& view, const std::optional<std::string>& replaced);
  // The Upload action carried out in the pass: a server-side copy, else a multipart upload.
  Outcome upload_file(const PairConfig& pair, const Action& action, const Gathered& view);
  // The outcome of a refused copy or upload (engine::placed_error's NotReady raises the wake flag).
  Outcome placed_outcome(Result<Fetched> refused);

  // ==== actions/jobs.cpp ========================================================================
  // Joins one finished job of the pool and settles its action; nothing when the pool is empty.
  // While it waits, side passes run every 2 s of the main pass when allowed.
  Result<void> join_next_job(const PairConfig& pair, Pool& pool, const Gathered& view, std::span<const Action> actions,
                             std::span<const std::uint64_t> bytes, bool side_passes_allowed);
  Result<void> await_job(const PairConfig& pair, Pool& pool, const Gathered& view, std::span<const Action> actions,
                         std::span<const std::uint64_t> bytes);
  // Starts a dispatched job on the pool with a copy of the client.
  void start_job(Pool& pool, std::size_t index, Job job);

  // ==== actions/execute.cpp =====================================================================
  // Carries out one planned action of the pair in the pass (every kind; the transfers are handed
  // over to their own members).
  Outcome execute(const PairConfig& pair, const Action& action, const Gathered& view);
  // Creates, top down, the server folders above rel that the remote table doesn't hold as
  // folders, and records as synced those that are folders here too (never a symbolic link), and
  // those it made whose place here is empty (deleted since the scan).
  Result<void> create_remote_parents(const PairConfig& pair, std::string_view rel);
  // A server move of two requests that a stop cut in between: finished when the item still is
  // at its destination here, else taken back to where the base row has it.
  Result<void> resume_remote_move(const PairConfig& pair);

  // ==== actions/conflicts.cpp ===================================================================
  // A Compare action in the pass: the server's hash fetched, then finish_compare.
  Outcome compare(const PairConfig& pair, std::string_view rel, std::string_view item_id, const Gathered& view);
  // Same content: the file is recorded as synced; else this computer's version goes up as a
  // conflict.
  Outcome finish_compare(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                         const Gathered& view, const Entry& entry, std::string_view sha256);
  // Uploads this computer's version into a session left open and reports the conflict.
  Outcome upload_conflict(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                          const Gathered& view);
  // Reports the uploaded session as a conflict and keeps the conflict's id on the base row.
  Outcome report_conflict(std::string_view rel, std::string_view item_id, std::string_view upload_id,
                          const PairConfig& pair, const Gathered& view);
  // Applies the server's resolution of a conflict ("computer", "server", anything else: both
  // kept). Never fails: what can't be applied stays open for the next time it comes.
  void apply_resolution(std::string_view conflict_id, std::string_view resolution);
  // Tests only: called once a file's metadata is read for a record and before its content is
  // read (a comparison or an upload without the scan's hash, a resolution).
  std::function<void(std::string_view rel)> before_hash;

  // ==== actions/leftovers.cpp ===================================================================
  // Puts back every item at and under rel left under ".{name}.vesk-rename" by a rename cut
  // short; gives the rels of those whose name is taken, each recorded as a problem.
  std::vector<std::string> restore_renames(const PairConfig& pair, std::string_view rel);

  // ==== passes/full_listing.cpp =================================================================
  // Lists pair `index`'s server folder in full unless it was listed for its remote path: the
  // local folder must be there (else the pair is held), a feed position is stored first, a
  // server folder that never synced is made, one gone after a sync holds the pair. The listing
  // replaces the rows at and below the folder in one transaction and marks the whole pair.
  // Success doesn't mean a listing took place.
  Result<void> enumerate(std::size_t index);

  // ==== passes/change_feed.cpp ==================================================================
  // Brings the remote table up to date: lists first every pair not listed for its remote path,
  // then reads the feed page by page from the stored position, each page applied with its new
  // position in one transaction; a reset history lists every pair again. Success clears `wake`
  // and sets `online`, except when no position is stored yet.
  Result<void> read_changes();
  // One page: its deletions, then its changes, then the contents of folders new to the table,
  // then the position; all or nothing.
  Result<void> apply_page(const ChangesResponse& page);
  // True when some pair's server folder holds the server path.
  bool held_by_pair(std::string_view path) const;
  // Lists what lies below each of these folders (the topmost of them) and stores it.
  Result<void> list_arrived(std::vector<Entry> folders);
  // After the server reset its history: says so, drops the remote table with the listing
  // records and the position, and lists every pair again.
  Result<void> reset_feed();

  // ==== passes/gather.cpp =======================================================================
  // The view of the pair inside `scopes`, which it widens (at most three times) to both ends of
  // moves found by file identity or server item id; synced rows ignored now are forgotten. The
  // content stage belongs to the sync pass: nothing is hashed or put off here yet.
  Result<Gathered> gather(const PairConfig& pair, const IgnoreRules& rules, std::vector<Scope>& scopes,
                          bool for_content);
  // The two halves of gather: the sweep of the scopes (widened as gather does) with the ignored
  // items dropped, and the view of a sweep, with the content stage when for content.
  Result<engine::Swept> sweep(const PairConfig& pair, const IgnoreRules& rules, std::vector<Scope>& scopes);
  Result<Gathered> view_of(const PairConfig& pair, engine::Swept swept, bool for_content);
  // Deletes the synced rows at and below each of these rels (sorted; one under another is
  // covered by it) in one transaction.
  Result<void> forget_ignored(std::string_view pair_id, std::span<const std::string> sorted);

  // ==== upkeep of a large engine ================================================================
  // The text last written to "status.json": an unchanged status isn't written again.
  std::string status_text;
  // What a pass records of its finished transfers goes into a few large transactions instead
  // of one per file: each file is in place before its row, so a crash before the commit loses
  // only rows that the next pass links again by content. The group is committed before the
  // pass waits for a job or does anything else.
  struct JoinedRows {
    std::unique_ptr<State::Batch> batch;
    std::size_t count = 0;
    std::chrono::steady_clock::time_point since;
  };
  JoinedRows joined_rows;
  // Opens the group when none is open (without one when the store can't begin it).
  void open_joined_rows();
  // Counts one more joined job; commits when the group is full or old.
  void joined_row();
  // Commits the open group, if any; a failure is logged (the next pass links the items again).
  void commit_joined_rows();
  // The folder handles through which a pass checks its files before upload and reads them once
  // sent, instead of walking from the root per file. Only the pass's own reshaping of the tree
  // (anything but an upload) could leave one on a moved folder, so they are dropped before each
  // such step, when other passes run and when the pass ends; a folder moved by someone else
  // meanwhile reads as if moved just after the file was checked, which the next pass sees.
  mutable std::optional<dirwalk::Folders> upload_folders;
  dirwalk::Folders& kept_folders(const PairConfig& pair) const;
  void drop_kept_folders() const { upload_folders.reset(); }
  // When the open group must be committed at the latest; the far future when none is open.
  std::chrono::steady_clock::time_point joined_rows_due() const;

 private:
  Engine(AgentConfig config, Client api, EngineOptions options, Timings timings, State state);
};

// What Engine::create gives: the engine, the application's handle and the command queue's
// receiving end, which goes to the run loop with the engine.
struct EngineCreated {
  Engine engine;
  EngineHandle handle;
  QueueReceiver<Command> commands;
};

namespace engine {

// True when the error is a network failure: no answer, an unreadable answer, or a refused token
// (HTTP 401). Context around it doesn't hide it.
bool is_network(const Error& error);
// True when a waiting command interrupted the work.
bool is_interrupted(const Error& error);

// Every pair's configured local folder, in pair order: the folders the watcher is to watch.
std::vector<std::filesystem::path> watch_roots(const std::vector<PairRt>& pairs);
// The problem shown for a folder that can't be watched.
std::string unwatched_text(const Error& error);

}  // namespace engine
}  // namespace vesk
