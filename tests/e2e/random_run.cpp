#include "random_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "ignore.hpp"
#include "random_checks.hpp"
#include "random_child.hpp"

namespace vesk::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;
constexpr std::uint64_t kDeleteFloor = 3;
// A mass deletion made while the engine runs reaches it in bursts of the watcher; whether the
// hold must show then too.
constexpr bool kLiveMassHold = true;

// The engine's test-only crash points: after a state write or a move of a user's file. Named
// values, the feed position and synced rows are the narrowest windows, so they come more often.
constexpr const char* kCrashPoints[] = {"state.write",      "state.commit",    "state.meta",          "state.cursor",
                                        "state.base",       "state.base",      "localfs.rename",      "localfs.rename.temp",
                                        "download.swapped", "download.placed", "download.before_row", "trash.put"};

// A local mass deletion the run made, and what the hold owes it.
struct MassDeletion {
  std::string pair;
  std::uint64_t since = 0;             // the last request before it
  std::set<std::string> ids;           // the server items of the deleted synced files
  std::map<std::string, std::string> held;  // rel -> content of each deleted synced file
  // The engine's limit for the pair: a pass that meets only part of the deletion may send up to
  // this many before the rest is held. Half the files the engine holds rows of, which may still
  // count files another device deleted or moved on the server since they synced: bounded by
  // every file the pair's server folder showed over the round (its start, the deletion, its end).
  std::size_t limit = 0;
  std::set<std::string> synced_bound;
  bool expect_hold = false;
  std::size_t server_files = 0;  // the pair's files on the server before it
  bool shown = false;
  std::optional<std::uint64_t> applied;  // the last request before apply-deletes
  // The last request of each engine process that ended after the deletion: a hold lives in the
  // process, so the next one counts the deletions left against its own limit.
  std::vector<std::uint64_t> ended;
  bool restored = false;
  bool checked = false;
  // The deleted files in step on both sides when the round began and untouched since: rows the
  // engine surely holds, so only restore-deletes may bring them back here (rel -> content).
  std::map<std::string, std::string> recorded;
  // This deletion's own groups among the round's local changes: [first, last).
  std::size_t own_first = 0, own_last = 0;
  bool asked = false;  // the run has chosen its answer to the hold
  // Answered only after a quiet point with the hold still standing, checked there.
  bool later = false;
  bool later_done = false;
  std::set<std::string> came_back;  // reported once each
};

class SeedRun {
 public:
  explicit SeedRun(std::uint64_t seed)
      : seed_(seed), h_(harness_pairs(seed)), world_(seed, h_, random_pairs(seed), h_.scratch("sentinel")) {}

  SeedOutcome run();

 private:
  static std::vector<RandomPair> random_pairs(std::uint64_t seed) {
    std::vector<RandomPair> out{{"p0", "/P0", Mode::TwoWay}, {"p1", "/Backup/P1", Mode::Backup}};
    if (seed % 2 == 0) out.push_back({"p2", "/Team/P2", Mode::TwoWay});
    return out;
  }
  static std::vector<HarnessPair> harness_pairs(std::uint64_t seed) {
    std::vector<HarnessPair> out;
    for (const auto& p : random_pairs(seed)) out.push_back(HarnessPair{p.id, p.remote, FirstSync::Merge, p.mode});
    return out;
  }

  bool fail(std::string why) {
    failures_.push_back(std::move(why));
    return false;
  }
  bool fail_all(std::vector<std::string> why) {
    for (auto& w : why) failures_.push_back(std::move(w));
    return failures_.empty();
  }
  void setup();
  void burst(int round);
  void inject_fault();
  void gone_while_cut();
  void link_window(const RandomPair& pair);
  void race_edit(const RandomPair& pair);
  void sent_edit(const RandomPair& pair);
  void folder_swap(const RandomPair& pair);
  // Whether a request to `path` after `since` waits for its answer now (for the item `id`, when
  // one is given), watched for a moment.
  bool request_held(const std::string& path, std::uint64_t since, std::string_view id = {});
  // Whether the upload of the file named `name` that finishes after `since` waits for its answer.
  bool upload_held(std::uint64_t since, const std::string& name);
  std::uint64_t last_request_to(const std::string& path);
  void kill_engine(bool mid_transfer);
  bool restart(bool may_crash = true);
  // Takes note of the engine's own end: a crash point is a kill of the run's; anything else fails.
  bool note_end();
  void mass_delete(const RandomPair& pair);
  // Counts the pair's server files of this snapshot into the deletion's limit.
  void note_server_files(MassDeletion& m, const Snapshot& server);
  // Notes the end of an engine process after the mass deletion.
  void note_process_end();
  void check_hold(const RoundEnd& end);
  // Whether nothing but the engine had reason to bring the held file at rel back: no later change
  // here, no change of another device this round, no problem reported at it.
  bool left_alone(const std::string& rel);
  // The recorded files of the deletion that are back here; `why` says what didn't allow it.
  void check_stay_gone(const std::string& why);
  // A hold left for later, at its quiet point: still gone here, still on the server.
  void check_while_held();
  void heal_once();
  bool settle();
  bool settle_now();
  bool check_round(const RoundEnd& end);
  Problems problems() const;
  std::string fingerprint();
  std::string status_excerpt() const;
  bool resolution_pending();
  // The pair and path where the engine's last status shows the conflict `id` (empty if not shown).
  std::pair<std::string, std::string> shown_conflict(const std::string& id) const;
  std::string keep_trace();

  std::uint64_t seed_;
  Harness h_;
  World world_;
  std::unique_ptr<ChildEngine> child_;
  CheckPlaces places_;
  bool paused_ = false;
  bool mass_deleted_ = false;
  std::optional<MassDeletion> mass_;
  std::map<std::string, Snapshot> start_local_, start_server_;  // each pair at the round's start
  std::string status_;  // the status of the last idle probe
  std::uint64_t crashes_ = 0;
  std::string crash_at_;  // the crash point armed at the last start
  bool killed_ = false;   // killed by the run since the last start
  std::uint64_t settle_ms_ = 0;
  // Conflicts answered "server" (this computer's content then belongs in the trash folder) and
  // "both" (the content on both sides), checked at the round's end.
  std::vector<std::string> answered_server_;
  std::vector<std::pair<std::string, std::string>> answered_both_;
  // Conflicts open on the server before the engine's last idle wait began.
  std::set<std::string> open_at_idle_;
  std::vector<std::string> failures_;
};

void SeedRun::setup() {
  auto& server = h_.server();
  server.seed_faults(seed_);
  if (world_.chance(0.5)) server.options().part_size = 64 * 1024;
  server.options().quick_transfers = world_.chance(0.7);
  // Some servers report a moved folder alone, its contents only through the folder's new path.
  const bool moves_report_contents = world_.chance(0.5);
  server.store().set_moves_report_contents(moves_report_contents);
  world_.log("seed " + std::to_string(seed_) + " part_size " + std::to_string(server.options().part_size) +
             " quick_transfers " + std::to_string(server.options().quick_transfers) + " moves_report_contents " +
             std::to_string(moves_report_contents));

  places_.trash = h_.scratch("trash");
  places_.sentinel = h_.scratch("sentinel");
  fs::create_directories(places_.sentinel / "inner");
  std::ofstream(places_.sentinel / "keep.txt") << "outside the pairs\n";
  std::ofstream(places_.sentinel / "inner" / "deep.txt") << "outside the pairs, deeper\n";
  places_.sentinel_before = folder_snapshot(places_.sentinel);

  AgentConfig config = h_.prepare_config();
  fs::create_directories(h_.scratch("state"));
  fs::create_directories(h_.scratch("trace"));
  if (auto saved = config.save(h_.scratch("state")); !saved) fail("config.json: " + saved.error().display());
  child_ = std::make_unique<ChildEngine>(ChildEngine::Setup{h_.scratch("state"), places_.trash, h_.scratch("trace"),
                                                            h_.token(), kDeleteFloor});
  // Both sides hold something before the first start; two-way pairs enough files that deleting
  // them all is a mass deletion.
  for (const auto& pair : world_.pairs()) {
    if (pair.mode == Mode::TwoWay) {
      for (int i = 0; i < 4; ++i) world_.local_create(pair);
    }
    for (int i = 0; i < 4; ++i) world_.local_op(pair);
    if (world_.chance(0.5)) world_.write_rules(pair);
    for (int i = 0; i < 3; ++i) world_.server_op(pair);
  }
}

void SeedRun::inject_fault() {
  auto& server = h_.server();
  const std::string download = "/api/v1/files/content";
  switch (world_.pick(9)) {
    case 8:
      server.inject_at_rate("GET", download, fake::Fault::delay(std::chrono::milliseconds(100 + world_.pick(400))),
                            0.5);
      world_.log("fault: slow downloads");
      break;
    case 0:
      server.inject_at_rate("GET", download, fake::Fault::cut_body(1 + world_.pick(5'000)), 0.4);
      world_.log("fault: downloads cut mid-body");
      gone_while_cut();
      break;
    case 1: {
      const char* methods[] = {"GET", "POST", "PUT"};
      const std::string method = methods[world_.pick(3)];
      server.inject_matching(method, world_.chance(0.5) ? "/api/v1/.*" : "/api/v1/(files|uploads|changes).*",
                             fake::Fault::error(503, "unavailable", "try later"), 2 + static_cast<int>(world_.pick(8)));
      world_.log("fault: 503 burst on " + method);
      break;
    }
    case 2:
      server.inject_at_rate(world_.chance(0.5) ? "GET" : "POST", "/api/v1/.*",
                            fake::Fault::stall().released_after(std::chrono::milliseconds(50 + world_.pick(500))), 0.1);
      world_.log("fault: stalls that release themselves");
      break;
    case 3:
      server.inject_matching("GET", world_.chance(0.5) ? "/api/v1/changes" : "/api/v1/files",
                             fake::Fault::malformed("{\"changes\": [{\"id\": "), 1 + static_cast<int>(world_.pick(2)));
      world_.log("fault: malformed answers");
      break;
    case 4:
      server.inject_at_rate("GET", download, fake::Fault::ignore_range(), 0.6);
      world_.log("fault: Range ignored");
      break;
    case 5:
      server.inject_at_rate("PUT", "/api/v1/uploads/[^/]+/parts/2",
                            fake::Fault::error(500, "internal", "part lost"), 0.5);
      world_.log("fault: any session's part 2 fails");
      break;
    case 6:
      server.inject_at_rate("PUT", "/api/v1/uploads/.*", fake::Fault::cut_body(0), 0.2);
      world_.log("fault: upload answers dropped");
      break;
    default:
      server.events().close_all();
      world_.log("fault: event streams closed");
      break;
  }
}

void SeedRun::gone_while_cut() {
  // The next download is cut short, and its item then goes on the server: the part file it
  // leaves is no longer wanted.
  const std::string download = "/api/v1/files/content";
  const auto log = h_.server().requests();
  const std::uint64_t since = log.empty() ? 0 : log.back().seq;
  h_.server().inject_matching("GET", download, fake::Fault::cut_body(1'000), 1);
  const auto end = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : h_.server().requests()) {
      if (r.seq <= since || r.path != download) continue;
      const auto at = r.target.find("id=");
      if (at == std::string::npos) continue;
      world_.server_item_gone(r.target.substr(at + 3, r.target.find('&', at) - at - 3));
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  world_.log("(no download came to cut)");
}

std::uint64_t SeedRun::last_request_to(const std::string& path) {
  const auto log = h_.server().requests_to(path);
  return log.empty() ? 0 : log.back().seq;
}

bool SeedRun::request_held(const std::string& path, std::uint64_t since, std::string_view id) {
  // The engine takes up another device's change after an event, a feed read and a pass.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : h_.server().requests_to(path)) {
      if (r.seq > since && r.status == 0 && (id.empty() || r.param("id") == id)) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void SeedRun::link_window(const RandomPair& pair) {
  // A pass waits for its new folders before it links, so a folder creation held by the server
  // holds the pass between its scan and its links: an edit made then must still be sent.
  const std::string mkdir = "/api/v1/files/mkdir";
  const std::uint64_t since = last_request_to(mkdir);
  const bool engine_works = child_->running() && !paused_;
  if (engine_works) h_.server().inject("POST", mkdir, fake::Fault::delay(2s));
  world_.link_window(pair, [&] { return engine_works && request_held(mkdir, since); });
  if (engine_works) h_.server().release_stalls();
}

void SeedRun::race_edit(const RandomPair& pair) {
  // Half the time the download of the server's edit is held until this computer's edit is made:
  // placing the download must then leave the edit alone.
  if (!child_->running() || paused_ || pair.mode != Mode::TwoWay || !world_.chance(0.5)) {
    world_.race_edit(pair);
    return;
  }
  const std::string download = "/api/v1/files/content";
  const std::uint64_t since = last_request_to(download);
  std::string item;
  const World::Held held{[&](std::string_view id) {
                           item = id;
                           h_.server().inject_for("GET", download, "id", item, fake::Fault::delay(2s));
                         },
                         [&] { return request_held(download, since, item); }};
  world_.race_edit(pair, &held);
  h_.server().release_stalls();
}

bool SeedRun::upload_held(std::uint64_t since, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : h_.server().requests()) {
      if (r.seq <= since || r.status != 0) continue;
      if (r.path == "/api/v1/uploads/simple" && r.param("name") == name) return true;
      if (r.method == "POST" && r.path.starts_with("/api/v1/uploads/") && r.path.ends_with("/complete")) {
        const auto id = r.path.substr(16, r.path.size() - 16 - 9);
        if (auto u = h_.server().book().upload(id); u && u->where.name == name) return true;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void SeedRun::sent_edit(const RandomPair& pair) {
  // The upload's last request is held once its content is on its way: the second edit lands
  // while the first is sent, and must be sent after it.
  if (!child_->running() || paused_) {
    world_.sent_edit(pair);
    return;
  }
  const std::uint64_t since = h_.server().last_seq();
  std::string name;
  const World::Held held{[&](std::string_view rel) {
                           name = rel.substr(rel.rfind('/') + 1);
                           h_.server().inject_for("PUT", "/api/v1/uploads/simple", "name", name, fake::Fault::delay(2s));
                           h_.server().inject_matching("POST", "/api/v1/uploads/[^/]+/complete", fake::Fault::delay(2s));
                         },
                         [&] { return upload_held(since, name); }};
  world_.sent_edit(pair, &held);
  h_.server().release_stalls();
}

void SeedRun::folder_swap(const RandomPair& pair) {
  // Mostly in a two-way pair: rows of the swapped folders that the feed lost show there as
  // deletions here, while a backup pair simply sends its files again.
  std::vector<const RandomPair*> two_way;
  for (const auto& p : world_.pairs()) {
    if (p.mode == Mode::TwoWay) two_way.push_back(&p);
  }
  const RandomPair& target =
      pair.mode == Mode::Backup && world_.chance(0.7) ? *two_way[world_.pick(two_way.size())] : pair;
  world_.server_folder_swap(target, child_->running() && !paused_ && target.mode == Mode::TwoWay);
}

void SeedRun::kill_engine(bool mid_transfer) {
  if (!child_->running()) return;
  if (mid_transfer) {
    // Just after the server sees a transfer begin, when one comes soon.
    const auto log = h_.server().requests();
    const std::uint64_t since = log.empty() ? 0 : log.back().seq;
    const auto end = std::chrono::steady_clock::now() + 400ms;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < end) {
      for (const auto& r : h_.server().requests()) {
        if (r.seq > since && (r.path == "/api/v1/files/content" || r.path.starts_with("/api/v1/uploads"))) seen = true;
      }
      if (!seen) std::this_thread::sleep_for(5ms);
    }
    world_.log(std::string("kill -9") + (seen ? " mid-transfer" : " (no transfer came)"));
  } else {
    world_.log("kill -9");
  }
  child_->kill9();
  child_->take_end();
  note_process_end();
  killed_ = true;
  world_.touched().killed = true;
  paused_ = false;
  fail_all(check_state(world_, h_, h_.scratch("state") / "state.db", false));
}

bool SeedRun::restart(bool may_crash) {
  if (child_->running()) return true;
  if (!note_end()) return false;
  if (auto report = child_->sanitizer_report()) return fail("the engine's log: " + *report);
  std::string crash;
  // Half the counts are small: the first writes after a start are its catch-up's (the feed's
  // pages, the rows of transfers a kill cut short).
  if (may_crash && world_.chance(0.5)) {
    crash = std::string(kCrashPoints[world_.pick(std::size(kCrashPoints))]) + ":" +
            std::to_string(1 + world_.pick(world_.chance(0.5) ? 3 : 30));
  } else if (may_crash && killed_ && !world_.touched().server.empty()) {
    // Otherwise, after a kill, the first page of the catch-up carries what another device did
    // meanwhile: ended right after its position is stored, that page must be read again.
    crash = "state.cursor:1";
  }
  killed_ = false;
  world_.log(crash.empty() ? "start" : "start, to end at crash point " + crash);
  crash_at_ = crash.substr(0, crash.find(':'));
  child_->start(crash);
  return true;
}

bool SeedRun::note_end() {
  const auto end = child_->take_end();
  if (!end) return true;
  if (*end != "crash point") return fail("the engine ended by itself: " + *end);
  ++crashes_;
  note_process_end();
  world_.log("crash point reached: " + crash_at_);
  world_.touched().killed = true;
  paused_ = false;
  fail_all(check_state(world_, h_, h_.scratch("state") / "state.db", false));
  return true;
}

void SeedRun::note_process_end() {
  if (mass_ && !mass_->checked && mass_->expect_hold) mass_->ended.push_back(h_.server().last_seq());
}

void SeedRun::mass_delete(const RandomPair& pair) {
  MassDeletion m;
  m.pair = pair.id;
  m.since = h_.server().last_seq();
  const Snapshot here = world_.local_snapshot(pair);
  const Snapshot there = world_.server_snapshot(pair);
  std::size_t server_files = 0;
  for (const auto& [rel, item] : there) server_files += item.dir ? 0 : 1;
  for (const auto& [rel, item] : here) {
    if (item.dir || rel.starts_with("cache")) continue;
    const auto s = there.find(rel);
    if (s == there.end() || s->second != item) continue;
    m.held[rel] = item.content;
    if (auto e = h_.server().store().stat(pair.remote + "/" + rel)) m.ids.insert(e->id);
  }
  // Well past the hold's limit (half the synced files, at least the floor), by a margin for the
  // rows the engine may not have recorded yet.
  const bool live = child_->running() && !paused_;
  m.expect_hold = m.held.size() >= 2 * kDeleteFloor && 2 * m.held.size() > server_files + 2 && (kLiveMassHold || !live);
  m.server_files = server_files;
  note_server_files(m, start_server_[pair.id]);
  note_server_files(m, there);
  const auto& before = world_.touched().local[pair.id];
  auto touched_here = [&](const std::string& rel) {
    return std::any_of(before.begin(), before.end(), [&](const auto& g) {
      return std::any_of(g.begin(), g.end(), [&](const std::string& r) { return related(r, lower(rel)); });
    });
  };
  for (const auto& [rel, content] : m.held) {
    const auto was_here = start_local_[pair.id].find(rel);
    const auto was_there = start_server_[pair.id].find(rel);
    if (was_here == start_local_[pair.id].end() || was_there == start_server_[pair.id].end()) continue;
    if (was_here->second.content != content || was_there->second.content != content || touched_here(rel)) continue;
    m.recorded[rel] = content;
  }
  m.own_first = before.size();
  child_->forget_holds();
  world_.mass_delete(pair);
  m.own_last = world_.touched().local[pair.id].size();
  // The rules file stays.
  const Snapshot after = world_.local_snapshot(pair);
  std::erase_if(m.recorded, [&](const auto& e) { return after.contains(e.first); });
  world_.log("  (" + std::to_string(m.held.size()) + " synced files of " + std::to_string(server_files) + ", " +
             std::to_string(m.recorded.size()) + " in step since the round began" +
             (m.expect_hold ? "; a hold must show)" : ")"));
  mass_ = std::move(m);
}

void SeedRun::note_server_files(MassDeletion& m, const Snapshot& server) {
  const IgnoreRules rules = IgnoreRules::load(world_.root(world_.pair(m.pair)));
  for (const auto& [rel, item] : server) {
    if (!item.dir && !rules.is_ignored(rel, false)) m.synced_bound.insert(rel);
  }
  m.limit = std::max<std::size_t>(kDeleteFloor, m.synced_bound.size() / 2);
}

void SeedRun::burst(int round) {
  world_.log("round " + std::to_string(round));
  const std::size_t n = 8 + world_.pick(14);
  for (std::size_t i = 0; i < n; ++i) {
    if (!child_->running() && child_->ended_by_itself()) {
      const bool catch_up = crash_at_ == "state.cursor";
      if (!note_end()) return;
      // The catch-up's end is no kill of the burst's own: the engine goes on at once.
      if (catch_up && !restart(false)) return;
    }
    const auto& pair = world_.pairs()[world_.pick(world_.pairs().size())];
    const auto r = world_.pick(100);
    if (r < 35) {
      world_.local_op(pair);
    } else if (r < 36) {
      world_.touch_then_edit(pair);
    } else if (r < 39) {
      link_window(pair);
    } else if (r < 62) {
      world_.server_op(pair);
    } else if (r < 68) {
      folder_swap(pair);
    } else if (r < 72 && !mass_deleted_ && pair.mode == Mode::TwoWay) {
      mass_deleted_ = true;
      // Paused first now and then, so the engine meets the whole deletion in one pass; otherwise
      // it comes to the engine in the watcher's bursts.
      if (child_->running() && !paused_ && (!kLiveMassHold || world_.chance(0.5))) {
        paused_ = true;
        world_.log("pause");
        child_->send("pause");
      }
      mass_delete(pair);
    } else if (r < 79) {
      race_edit(pair);
    } else if (r < 82) {
      sent_edit(pair);
    } else if (r < 86) {
      kill_engine(world_.chance(0.5));
      if (world_.chance(0.7)) restart();
    } else if (r < 88) {
      paused_ = !paused_;
      world_.log(paused_ ? "pause" : "resume");
      child_->send(paused_ ? "pause" : "resume");
    } else if (r < 90) {
      world_.log("sync");
      child_->send("sync");
    } else {
      inject_fault();
    }
    if (world_.chance(0.5)) std::this_thread::sleep_for(std::chrono::milliseconds(world_.pick(30)));
  }
}

Problems SeedRun::problems() const {
  Problems out;
  const auto status = nlohmann::json::parse(status_, nullptr, false);
  if (status.is_discarded() || !status.contains("problems")) return out;
  for (const auto& p : status["problems"]) out.emplace(p.value("pair", ""), p.value("rel", ""));
  return out;
}

void SeedRun::heal_once() {
  for (const auto& c : h_.server().book().conflicts()) {
    if (c.resolution) continue;
    // This computer's version is the file where the engine shows the conflict (its latest status
    // that does): a folder moved on the server meanwhile carries the conflict's path elsewhere
    // before the move reaches here.
    auto shown = child_->conflict_shown(c.id).value_or(shown_conflict(c.id));
    // A report the engine hasn't shown yet may still be on its way into its state. One that an
    // idle engine doesn't show is a report whose id it never recorded (it ended in between and
    // reported the conflict again under a new id): answered on the server all the same, it is
    // nothing the engine acts on, so nothing is owed for it.
    const bool orphan = shown.first.empty();
    if (orphan && !open_at_idle_.contains(c.id)) continue;
    static constexpr const char* kAnswers[] = {"computer", "server", "both"};
    const std::string answer = kAnswers[world_.pick(3)];
    world_.log("resolve conflict " + c.id + " (" + c.path + ") " + answer +
               (orphan ? " (never shown by the engine)" : ""));
    // An orphaned report answered "computer" puts this computer's version on the server: the
    // server's version kept by a later answer is then the same, and nothing goes to the trash.
    auto& store = h_.server().store();
    auto server_version = store.content(c.item_id);
    if (!server_version) {
      if (auto at = store.stat(c.path)) server_version = store.content(at->id);
    }
    const auto& [pair_id, rel] = shown;
    for (const auto& pair : world_.pairs()) {
      if (pair.id != pair_id) continue;
      const auto here = world_.local_snapshot(pair);
      const auto it = here.find(rel);
      if (it == here.end() || it->second.dir) continue;
      if (answer == "server" && server_version != it->second.content) {
        answered_server_.push_back(it->second.content);
        world_.touched().dropped_here.emplace(pair.id, lower(it->first), it->second.content);
      }
      // "both" keeps this version as a copy (checked below) and puts the server's at its place.
      if (answer == "both") {
        answered_both_.emplace_back(pair.id, it->second.content);
        world_.touched().dropped_here.emplace(pair.id, lower(it->first), it->second.content);
      }
    }
    // With the conflict's item gone on the server, "computer" puts this computer's version at its
    // old place, over any file another device put there since: that file's version is replaced.
    std::optional<std::pair<std::string, std::string>> other_there;
    if (answer == "computer" && !store.item(c.item_id)) {
      if (auto at = store.stat(c.path); at && at->kind == ItemKind::File && at->id != c.item_id)
        if (auto content = store.content(at->id)) other_there.emplace(at->id, std::move(*content));
    }
    h_.server().resolve_conflict(c.id, answer);
    if (other_there && store.content(other_there->first) != other_there->second)
      world_.server_replaced(other_there->second);
  }
  const auto status = nlohmann::json::parse(status_, nullptr, false);
  if (status.is_discarded() || !status.contains("pairs")) return;
  for (const auto& p : status["pairs"]) {
    if (!p.contains("hold") || !p["hold"].is_object() || p["hold"].value("kind", "") != "deletes") continue;
    const std::string id = p.value("id", "");
    const bool ours = mass_ && mass_->pair == id && !mass_->checked;
    if (ours) {
      mass_->shown = true;
      // The engine is idle and still holds: nothing of the deletion came back on its own.
      if (!mass_->restored) check_stay_gone("while its deletion is held");
      if (mass_->later && !mass_->later_done) continue;
      // The user may also answer later: the hold then stands through a quiet point first.
      if (!std::exchange(mass_->asked, true) && world_.chance(0.3)) {
        mass_->later = true;
        world_.log("deletes hold of " + id + " left for later");
        continue;
      }
    }
    const bool apply = world_.chance(0.5);
    if (ours) {
      if (apply && !mass_->applied) mass_->applied = h_.server().last_seq();
      if (!apply) mass_->restored = true;
    }
    world_.log(std::string(apply ? "apply-deletes " : "restore-deletes ") + id);
    world_.touched().unsure_pairs.insert(id);
    child_->send((apply ? "apply-deletes " : "restore-deletes ") + id);
  }
}

std::string SeedRun::fingerprint() {
  std::ostringstream out;
  const std::hash<std::string> hash;
  for (const auto& pair : world_.pairs()) {
    for (const auto& [rel, item] : world_.local_snapshot(pair)) out << pair.id << ":" << rel << "=" << hash(item.content) << "\n";
  }
  for (const auto& [rel, content] : h_.server_tree("/")) out << "S" << rel << "=" << hash(content.value_or("/")) << "\n";
  for (const auto& [rel, item] : folder_snapshot(places_.trash)) out << "T" << rel << "\n";
  for (const auto& c : h_.server().book().conflicts()) out << "C" << c.id << c.resolution.value_or("-") << "\n";
  const auto status = nlohmann::json::parse(status_, nullptr, false);
  if (!status.is_discarded() && status.contains("pairs")) {
    for (const auto& p : status["pairs"]) out << "H" << p.value("hold", nlohmann::json()).dump() << "\n";
  }
  return out.str();
}

std::string SeedRun::status_excerpt() const {
  auto text = status_.empty() ? child_->last_status() : status_;
  if (text.size() > 1'500) text = text.substr(0, 1'500) + "...";
  return text;
}

std::pair<std::string, std::string> SeedRun::shown_conflict(const std::string& id) const {
  const auto status = nlohmann::json::parse(status_, nullptr, false);
  if (status.is_discarded() || !status.contains("conflicts")) return {};
  for (const auto& shown : status["conflicts"]) {
    if (shown.value("conflictId", "") == id) return {shown.value("pair", ""), shown.value("rel", "")};
  }
  return {};
}

bool SeedRun::resolution_pending() {
  // A conflict the server resolved that the engine still shows open.
  const auto status = nlohmann::json::parse(status_, nullptr, false);
  if (status.is_discarded() || !status.contains("conflicts")) return false;
  for (const auto& shown : status["conflicts"]) {
    for (const auto& c : h_.server().book().conflicts()) {
      if (c.id == shown.value("conflictId", "") && c.resolution) return true;
    }
  }
  return false;
}

bool SeedRun::settle() {
  const auto began = std::chrono::steady_clock::now();
  const bool settled = settle_now();
  settle_ms_ += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  return settled;
}

bool SeedRun::settle_now() {
  std::string previous;
  int unchanged = 0;
  // Offline after a fault, the engine may try the server again only at its cycle timer (60 s
  // with --quick): rounds spent offline count against the limit once they outlast that.
  constexpr auto kOfflineGrace = 90s;
  // A plain time and a flag: GCC 12 takes an optional's time here for uninitialised.
  bool offline = false;
  std::chrono::steady_clock::time_point offline_since{};
  // An item that failed during the round's faults waits for its retry, due within the retry cap
  // of --quick while the loop looks quiet: with a deadline that near, the trees must have held
  // still for longer than that, so that every such retry had its try.
  auto still_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    if (!child_->running() && !restart(false)) return false;
    heal_once();
    // Quiet, but a closed event stream reopens by itself a moment later and only then hears of
    // resolutions made meanwhile: only a wait begun once the stream is open and no resolution is
    // pending counts. Judged after the wait, the engine could take a resolution in between (its
    // status then shows none pending) with its download still to come.
    const bool heard = h_.server().events().open_streams() > 0 && !resolution_pending();
    std::set<std::string> open;
    for (const auto& c : h_.server().book().conflicts()) {
      if (!c.resolution) open.insert(c.id);
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto idle = child_->wait_idle([this] { return h_.server().last_seq(); });
    if (!idle.ok) {
      // Ended at its crash point: started again, as after a kill.
      if (!child_->running() && child_->ended_by_itself() == std::optional<std::string>("crash point")) {
        if (!restart(false)) return false;
        continue;
      }
      const auto ended = child_->stop(std::chrono::seconds(10));
      return fail(idle.why + " (" + ended.value_or("it stopped when asked") + "); its status: " + status_excerpt());
    }
    status_ = idle.status;
    open_at_idle_ = std::move(open);
    // Offline, the engine waits quietly for its next try: nothing settled yet.
    const auto status = nlohmann::json::parse(status_, nullptr, false);
    const bool online = !status.is_discarded() && status.value("online", false);
    const auto now = fingerprint();
    unchanged = now == previous && heard && online ? unchanged + 1 : 0;
    previous = now;
    if (unchanged == 0) still_since = std::chrono::steady_clock::now();
    if (unchanged >= 2 && (!idle.retry_near() || asked - still_since > kRetryWindow)) return true;
    if (!heard || !online) std::this_thread::sleep_for(online ? 50ms : 200ms);
    if (online) {
      offline = false;
    } else if (!offline) {
      offline = true;
      offline_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - offline_since < kOfflineGrace) {
      --i;
    }
  }
  return fail("livelock: the engine never settled in 100 rounds; its status: " + status_excerpt());
}

void SeedRun::check_hold(const RoundEnd& end) {
  if (!mass_ || mass_->checked) return;
  auto& m = *mass_;
  m.checked = true;
  // The engine's pass meets the deletion together with the rest of the round: a held file the
  // server changed, moved or deleted meanwhile, written here again, or under a folder the run
  // then turned into a file, is no plain deletion any more and counts for no hold.
  auto still_owed = [&] {
    const auto here_at = end.local.find(m.pair);
    if (here_at == end.local.end()) return true;
    const Snapshot& here = here_at->second;
    // What another device did this round, not what the engine did since (it may have sent the
    // deletions already).
    const auto server_groups = world_.touched().server.find(m.pair);
    auto changed_there = [&](const std::string& rel) {
      if (server_groups == world_.touched().server.end()) return false;
      for (const auto& g : server_groups->second)
        if (std::any_of(g.begin(), g.end(), [&](const std::string& r) { return related(r, lower(rel)); }))
          return true;
      return false;
    };
    std::size_t gone = 0;
    for (const auto& [rel, content] : m.held) {
      if (here.contains(rel) || changed_there(rel)) continue;
      bool under_file = false;
      for (auto cut = rel.rfind('/'); cut != std::string::npos && cut > 0; cut = rel.rfind('/', cut - 1)) {
        const auto up = here.find(rel.substr(0, cut));
        if (up != here.end() && !up->second.dir) {
          under_file = true;
          break;
        }
      }
      if (!under_file) ++gone;
    }
    return gone >= 2 * kDeleteFloor && 2 * gone > m.server_files + 2;
  };
  if (m.expect_hold && !m.shown && !child_->hold_seen(m.pair) && still_owed())
    fail("hold: " + std::to_string(m.held.size()) + " synced files deleted here in " + m.pair +
         " went without a deletes hold");
  // No more of the held files than the limit lets through reach the server before apply-deletes
  // (counted per engine process).
  std::map<std::size_t, std::set<std::string>> sent;
  for (const auto& r : h_.server().requests_to("/api/v1/files/delete")) {
    if (!m.expect_hold || r.seq <= m.since || (m.applied && r.seq > *m.applied)) continue;
    const auto life =
        static_cast<std::size_t>(std::lower_bound(m.ended.begin(), m.ended.end(), r.seq) - m.ended.begin());
    for (const auto& id : m.ids) {
      if (r.body.find("\"" + id + "\"") != std::string::npos) sent[life].insert(id);
    }
  }
  for (const auto& [life, ids] : sent) {
    if (ids.size() <= m.limit) continue;
    std::string list;
    for (const auto& id : ids) list += " " + id;
    fail("hold: " + std::to_string(ids.size()) + " held items of " + m.pair + " (limit " + std::to_string(m.limit) +
         ") were deleted on the server before apply-deletes by one engine process:" + list);
  }
  // Without restore-deletes the deleted files stay gone here: held, applied or let through.
  if (!m.restored) check_stay_gone("with no restore-deletes sent");
  // restore-deletes brings back every held file the server still holds as it was.
  if (m.restored && !m.applied) {
    const auto& pair = world_.pair(m.pair);
    const Snapshot here = world_.local_snapshot(pair);
    const Snapshot there = world_.server_snapshot(pair);
    const auto found = problems();
    for (const auto& [rel, content] : m.held) {
      const auto s = there.find(rel);
      if (s == there.end() || s->second.content != content) continue;
      // Its place taken here meanwhile (a file where its folder was): reported, not restored.
      if (std::any_of(found.begin(), found.end(),
                      [&](const auto& p) { return p.first == m.pair && related(lower(p.second), lower(rel)); }))
        continue;
      const auto l = here.find(rel);
      if (l == here.end() || l->second.content != content)
        fail("hold: restore-deletes didn't bring back " + m.pair + ":" + rel);
    }
  }
}

bool SeedRun::left_alone(const std::string& rel) {
  const auto& m = *mass_;
  const auto& touched = world_.touched();
  auto meets = [&](const std::vector<std::string>& g) {
    return std::any_of(g.begin(), g.end(), [&](const std::string& r) { return related(r, lower(rel)); });
  };
  if (const auto here = touched.local.find(m.pair); here != touched.local.end()) {
    for (std::size_t i = 0; i < here->second.size(); ++i)
      if ((i < m.own_first || i >= m.own_last) && meets(here->second[i])) return false;
  }
  if (const auto there = touched.server.find(m.pair); there != touched.server.end()) {
    if (std::any_of(there->second.begin(), there->second.end(), meets)) return false;
  }
  const auto found = problems();
  return std::none_of(found.begin(), found.end(),
                      [&](const auto& p) { return p.first == m.pair && related(lower(p.second), lower(rel)); });
}

void SeedRun::check_stay_gone(const std::string& why) {
  auto& m = *mass_;
  const Snapshot here = world_.local_snapshot(world_.pair(m.pair));
  for (const auto& [rel, content] : m.recorded) {
    const auto l = here.find(rel);
    if (l == here.end() || l->second.dir || !left_alone(rel) || !m.came_back.insert(rel).second) continue;
    fail("hold: " + m.pair + ":" + rel + ", deleted here, came back " + why);
  }
}

void SeedRun::check_while_held() {
  auto& m = *mass_;
  m.later_done = true;
  if (!m.restored) check_stay_gone("while its deletion was left for later");
  // The server keeps them: no more gone there than the limit let through before the hold.
  const Snapshot there = world_.server_snapshot(world_.pair(m.pair));
  std::size_t gone = 0;
  for (const auto& [rel, content] : m.recorded) {
    const auto s = there.find(rel);
    if (left_alone(rel) && (s == there.end() || s->second.content != content)) ++gone;
  }
  if (!m.applied && gone > m.limit)
    fail("hold: " + std::to_string(gone) + " of the files held in " + m.pair + " (limit " + std::to_string(m.limit) +
         ") left the server while the hold waited for an answer");
}

bool SeedRun::check_round(const RoundEnd& end) {
  const auto found = problems();
  fail_all(check_trees(world_, h_, found, places_));
  fail_all(check_places(world_, h_, found, places_));
  fail_all(check_intent(world_, found, end));
  check_hold(end);
  const Snapshot trash = folder_snapshot(places_.trash);
  // Still in place where the engine reports a problem (the server's file became a folder after
  // the answer, say): nothing took its place, and nothing was lost. The same for "both" when the
  // server's copy holds the version the conflict sent and this one came after it.
  auto kept_under_problem = [&](const std::string& content) {
    for (const auto& pair : world_.pairs()) {
      for (const auto& [rel, item] : world_.local_snapshot(pair)) {
        if (item.dir || item.content != content) continue;
        if (std::any_of(found.begin(), found.end(),
                        [&](const auto& p) { return p.first == pair.id && related(lower(p.second), lower(rel)); }))
          return true;
      }
    }
    return false;
  };
  for (const auto& content : answered_server_) {
    if (kept_under_problem(content)) continue;
    if (std::none_of(trash.begin(), trash.end(), [&](const auto& t) { return t.second.content == content; }))
      fail("conflict answered \"server\": this computer's \"" + content.substr(0, content.find('\n')) +
           "\" isn't in the trash folder");
  }
  for (const auto& [pair_id, content] : answered_both_) {
    // Answered before the round began: the run may have deleted or overwritten it here since.
    if (world_.places().gone_here.contains(content)) continue;
    if (kept_under_problem(content)) continue;
    const auto& pair = world_.pair(pair_id);
    auto holds = [&](const Snapshot& s) {
      return std::any_of(s.begin(), s.end(), [&](const auto& e) { return !e.second.dir && e.second.content == content; });
    };
    // The server makes the copy from the conflict's upload; without a whole one it has none to
    // make, and this computer's version is then kept as for "server".
    const Snapshot server = world_.server_snapshot(pair);
    const bool there = holds(server);
    // Kept on the server where a reported problem here (its folder a file here, say) stops it
    // from coming down: nothing lost.
    const bool held_back = std::all_of(server.begin(), server.end(), [&](const auto& e) {
      return e.second.dir || e.second.content != content ||
             std::any_of(found.begin(), found.end(), [&](const auto& p) {
               return p.first == pair_id && related(lower(p.second), lower(e.first));
             });
    });
    const bool in_trash = std::any_of(trash.begin(), trash.end(), [&](const auto& t) { return t.second.content == content; });
    // The server's item moved meanwhile to a place this computer ignores: the copy can't come
    // down, and this version left here by way of the trash.
    const IgnoreRules rules = IgnoreRules::load(world_.root(pair));
    const bool ignored_here = in_trash && std::all_of(server.begin(), server.end(), [&](const auto& e) {
      return e.second.dir || e.second.content != content || rules.is_ignored(e.first, false);
    });
    if (there ? !held_back && !ignored_here && !holds(world_.local_snapshot(pair)) : !in_trash)
      fail("conflict answered \"both\": \"" + content.substr(0, content.find('\n')) + "\" is " +
           (there ? "on the server but not here" : "neither on the server nor in the trash folder") + " (" + pair_id + ")");
  }
  answered_server_.clear();
  answered_both_.clear();
  world_.look();
  return failures_.empty();
}

std::string SeedRun::keep_trace() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path kept = fs::path(tmp && *tmp ? tmp : "/tmp") / "vesk-e2e-random" /
                        ("seed-" + std::to_string(seed_) + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(kept, ec);
  fs::create_directories(kept, ec);
  for (const char* part : {"pairs", "trash", "state", "trace", "sentinel"}) {
    fs::copy(h_.scratch(part), kept / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  {
    std::ofstream ops(kept / "operations.log");
    for (std::size_t i = 0; i < world_.ops().size(); ++i)
      ops << "+" << world_.op_times()[i] / 1000 << "." << world_.op_times()[i] / 100 % 10 << "s " << world_.ops()[i] << "\n";
  }
  {
    std::ofstream requests(kept / "requests.log");
    for (const auto& r : h_.server().requests())
      requests << r.seq << " " << r.method << " " << r.target << " -> " << r.status << "\n";
  }
  {
    std::ofstream tree(kept / "server-tree.txt");
    for (const auto& [rel, content] : h_.server_tree("/"))
      tree << rel << (content ? " " + std::to_string(content->size()) + " bytes: " + content->substr(0, content->find('\n')) : "")
           << "\n";
  }
  {
    std::ofstream out(kept / "failures.txt");
    for (const auto& f : failures_) out << f << "\n";
  }
  return kept.string();
}

SeedOutcome SeedRun::run() {
  setup();
  if (failures_.empty()) {
    world_.look();
    restart();
    settle();
    world_.look();
  }
  for (int round = 0; round < kRounds && failures_.empty(); ++round) {
    world_.new_round();
    for (const auto& pair : world_.pairs()) {
      start_local_[pair.id] = world_.local_snapshot(pair);
      start_server_[pair.id] = world_.server_snapshot(pair);
    }
    RoundEnd end;
    end.problems = problems();
    burst(round);
    world_.look();
    for (const auto& pair : world_.pairs()) {
      end.local[pair.id] = world_.local_snapshot(pair);
      end.server[pair.id] = world_.server_snapshot(pair);
    }
    if (mass_ && !mass_->checked) note_server_files(*mass_, end.server[mass_->pair]);
    world_.log("heal");
    h_.server().clear_faults();
    h_.server().release_stalls();
    if (!restart()) break;
    if (paused_) {
      child_->send("resume");
      paused_ = false;
    }
    if (!settle()) break;
    // A hold left for later stood through that quiet point: checked there, then answered.
    if (mass_ && mass_->later && !mass_->later_done && !mass_->checked) {
      world_.log("the hold answered later");
      check_while_held();
      if (!settle()) break;
    }
    check_round(end);
  }
  if (child_->running()) {
    if (auto bad = child_->stop(60s)) fail(*bad);
  }
  if (auto report = child_->sanitizer_report()) fail("the engine's log: " + *report);
  if (failures_.empty()) fail_all(check_state(world_, h_, h_.scratch("state") / "state.db", true));
  for (const auto& c : h_.server().book().conflicts()) {
    if (!c.resolution) fail("conflict " + c.id + " at " + c.path + " left open on the server");
  }

  for (const auto& missed : child_->missed_wakeups()) fail("missed wake-up: " + missed);

  SeedOutcome outcome;
  outcome.missed_by_design = world_.places().missed.size();
  outcome.crashes = crashes_;
  outcome.settle_ms = settle_ms_;
  world_.log("crash points reached " + std::to_string(crashes_) + ", same-size edits with the old time not taken up " +
             std::to_string(outcome.missed_by_design));
  for (const auto& line : world_.ops()) {
    if (line.ends_with("while its download is held")) ++outcome.windows["download held"];
    if (line.ends_with("while its upload is held")) ++outcome.windows["upload held"];
    if (line.ends_with("a hold must show)")) ++outcome.windows["hold owed"];
    if (line.ends_with("left for later")) ++outcome.windows["hold left for later"];
    if (line.starts_with("restore-deletes")) ++outcome.windows["restore-deletes"];
    if (line.starts_with("apply-deletes")) ++outcome.windows["apply-deletes"];
    if (line.ends_with("(never shown by the engine)")) ++outcome.windows["conflict report orphaned"];
    if (line.starts_with("start, to end at crash point")) ++outcome.windows["crash armed"];
    if (line.starts_with("crash point reached: ")) ++outcome.windows["crash " + line.substr(21)];
  }
  outcome.ok = failures_.empty();
  if (!outcome.ok) {
    for (const auto& f : failures_) outcome.failure += f + "\n";
    outcome.trace = keep_trace();
  }
  return outcome;
}

}  // namespace

SeedOutcome run_seed(std::uint64_t seed) { return SeedRun(seed).run(); }

}  // namespace vesk::e2e
