// The whole engine (Engine::run on its own thread, the product's timings) against the fake
// server over loopback.
//
// - Save to "server has it": one file saved again and again in a synced pair; each save is timed
//   until the server holds its bytes. Reported: p50 and p95, the floor the product's waits set
//   (a file is uploaded no sooner than 1.5 s after its last change), and where the median time
//   goes: until the loop wakes (the watcher's quiet time), from the wake-up to the upload's first
//   request (the settle and the waits for a file still being written), and the request itself.
// - First sync: a tree of small files in folders uploaded by a fresh engine, beside curl
//   uploading the same files 32 at a time in single requests (hashes computed beforehand; the
//   folders made first, 32 at a time, within curl's time) and beside `cp -r` of the tree, as ratios (ours / theirs). Only the
//   sync is timed on both sides (each server is made before and checked after: it must hold every
//   file with its content), five pairs in turns; printed beside it, how long after the server held
//   the last file the engine went quiet, and what the sync cost: CPU per file of the engine's thread,
//   of the process and of the fake server's threads in it, and the peak resident size.
// - Steady work: a seeded stream of local changes in a large synced pair; the engine thread's
//   CPU time per change.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --saves=N   saves timed (default 100)
//   --files=N   files of the first sync (default 10000, in 100 folders)
//   --first-pairs=N   pairs of the first sync (default 5; fewer for a large tree)
//   --first-cp=0      no pairs beside `cp -r` (half the engine runs, for a large tree)
//   --scale-files=N[,N...]  after the pairs, one more pair beside curl on a tree of N files, and
//                     whether the engine's CPU per file stayed flat (default 200000, about three
//                     minutes; 0 for none)
//   --steady-files=N  synced files of the steady work (default 20000)
//   --changes=N       local changes of the steady work (default 200)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "engine/engine.hpp"
#include "fake_server.hpp"
#include "localfs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using Steady = std::chrono::steady_clock;

std::size_t g_saves = 100;
std::size_t g_files = 10'000;
fs::path g_work;
// The fake server compresses answers for a client that accepts it (gzip for ours, which asks;
// none for curl, which doesn't): both sides read them as they are, so the server does the same
// work for either.
fake::FakeServer::Options plain_answers() {
  fake::FakeServer::Options o;
  o.compress = false;
  return o;
}
// The name the fake server's threads run under.
constexpr const char* kServerThreads = "fake-server";

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One engine on its thread over one pair, with the product's timings.
class Running {
 public:
  Running(const fs::path& local, const fs::path& state, const std::string& remote, bool start_now = true) {
    server_named_.restore();
    server_.add_account("ann", "secret");
    token_ = server_.issue_token("ann");
    server_.store().mkdirs(remote);
    AgentConfig cfg;
    cfg.server_url = server_.url();
    cfg.username = "ann";
    cfg.device_id = "0123456789abcdef";
    cfg.device_name = "bench";
    PairConfig pc;
    pc.id = "p";
    pc.local_path = local;
    pc.remote_path = remote;
    cfg.pairs.push_back(pc);
    EngineOptions o;
    o.data_dir = state;
    o.trash_dir = g_work / "trash";
    fs::create_directories(g_work / "trash");
    auto made = Engine::create(std::move(cfg), token_, o);
    if (!made) throw std::runtime_error(made.error().display());
    handle_.emplace(std::move(made->handle));
    probe_ = made->engine.probe;
    made_.emplace(std::move(*made));
    if (start_now) start();
  }
  // Starts the loop of an engine made with start_now false.
  void start() {
    if (!made_) return;
    thread_ = std::jthread([e = std::move(made_->engine), c = std::move(made_->commands)]() mutable {
      Engine::run(std::move(e), std::move(c));
    });
    made_.reset();
  }
  ~Running() {
    if (handle_) handle_->send(Command{Command::Stop{}});
    thread_ = {};
  }

  fake::FakeServer& server() { return server_; }
  // The CPU time of the engine's own thread so far, in seconds (its workers not counted).
  double engine_cpu() {
    clockid_t id{};
    timespec ts{};
    if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
      return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  const std::string& token() const { return token_; }
  Engine::LoopProbe& probe() { return *probe_; }

  // The loop asleep with nothing it could run, and the last sync stamped.
  bool wait_quiet(std::chrono::seconds guard = std::chrono::seconds(600)) {
    const auto end = Steady::now() + guard;
    while (Steady::now() < end) {
      if (probe_->waiting.load() && !probe_->runnable.load() &&
          handle_->status.read([](const Status& s) { return s.last_sync.has_value() && !s.busy; }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  // Before the server: its threads take the name, so their CPU time can be told from the engine's.
  bench::ThreadNamed server_named_{kServerThreads};
  fake::FakeServer server_{plain_answers()};
  std::string token_;
  std::optional<EngineHandle> handle_;
  std::optional<EngineCreated> made_;
  std::shared_ptr<Engine::LoopProbe> probe_;
  std::jthread thread_;
};

// ---- Save to "server has it" ------------------------------------------------------------------

void BM_SaveToServer(benchmark::State& state) {
  const fs::path local = g_work / "saves";
  fs::create_directories(local);
  std::vector<double> total, wake, waits, request;
  for (auto _ : state) {
    Running run(local, g_work / "saves-state", "/Saves");
    if (!run.wait_quiet()) {
      state.SkipWithError("the engine never went quiet");
      return;
    }
    for (std::size_t i = 0; i < g_saves; ++i) {
      const std::string content = "save " + std::to_string(i) + " " + std::string(100, 'x');
      run.server().clear_requests();
      const auto waits_before = run.probe().idle_waits.load();
      const auto t0 = Steady::now();
      std::ofstream(local / "note.txt", std::ios::binary | std::ios::trunc) << content;
      std::optional<Steady::time_point> woke, asked;
      Steady::time_point done;
      for (;;) {
        const auto now = Steady::now();
        if (!woke && (!run.probe().waiting.load() || run.probe().idle_waits.load() > waits_before)) woke = now;
        if (!asked) {
          for (const auto& r : run.server().requests())
            if (r.method != "GET" && r.path.starts_with("/api/v1/uploads")) {
              asked = now;
              break;
            }
        }
        auto item = run.server().store().stat("/Saves/note.txt");
        if (item && run.server().store().content(item->id) == content) {
          done = now;
          break;
        }
        if (now - t0 > std::chrono::seconds(120)) {
          state.SkipWithError("a save never reached the server");
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      total.push_back(ms_between(t0, done));
      wake.push_back(ms_between(t0, woke.value_or(done)));
      waits.push_back(ms_between(woke.value_or(done), asked.value_or(done)));
      request.push_back(ms_between(asked.value_or(done), done));
      if (!run.wait_quiet()) {
        state.SkipWithError("the engine never went quiet after a save");
        return;
      }
    }
  }
  const double floor = static_cast<double>(Timings{}.upload_quiet.count());
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["floor_ms"] = floor;
  state.counters["p50_over_floor_ms"] = percentile(total, 0.5) - floor;
  state.counters["to_wake_ms"] = bench::median(wake);
  state.counters["wake_to_request_ms"] = bench::median(waits);
  state.counters["request_ms"] = bench::median(request);
  char line[256];
  std::snprintf(line, sizeof line,
                "%zu saves: p50 %.0f ms, p95 %.0f ms; floor %.0f ms (p50 %.0f ms above it); median until the loop "
                "wakes %.0f ms, then until the upload's first request %.0f ms, the request %.0f ms",
                total.size(), percentile(total, 0.5), percentile(total, 0.95), floor, percentile(total, 0.5) - floor,
                bench::median(wake), bench::median(waits), bench::median(request));
  bench::summary().push_back(line);
}

// ---- First sync -------------------------------------------------------------------------------

struct Small {
  std::string rel;
  std::string sha256;
};
// A tree of small files in 100 folders, made once and synced by every run.
struct Tree {
  fs::path root;
  std::vector<Small> files;
};
Tree g_tree;

std::string folder_of(std::size_t i) { return "d" + std::to_string(i % 100); }

Tree make_tree(const fs::path& root, std::size_t count) {
  Tree tree{root, {}};
  std::string bytes(4096, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::string rel = folder_of(i) + "/f" + std::to_string(i) + ".bin";
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((i * 131 + b * 7) & 0xff);
    fs::create_directories(root / folder_of(i));
    std::ofstream(root / rel, std::ios::binary) << bytes;
    tree.files.push_back({rel, localfs::sha256_file(root, rel).value()});
  }
  // Old enough that no wait for a file still being written applies.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& f : tree.files) fs::last_write_time(root / f.rel, old);
  return tree;
}

std::size_t run_count = 0;

// Whether the server holds every file of the tree with its content.
bool holds_tree(fake::FakeServer& server, const Tree& tree) {
  for (const auto& f : tree.files) {
    auto item = server.store().stat("/First/" + f.rel);
    if (!item || item->hash != f.sha256) return false;
  }
  return true;
}

double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one engine's first sync cost, per file where it says so.
struct Costs {
  double engine_ms = 0;   // the engine's own thread, CPU per file
  double process_ms = 0;  // the whole process, CPU per file
  double server_ms = 0;   // the fake server's threads, CPU per file
  double client_ms = 0;   // the process less the fake server and the bench's own threads, CPU per file
  double peak_mib = 0;    // the process's peak resident size during the sync (the fake servers' copies included)
  std::optional<double> quiet_after_ms;  // from the server holding every file to the engine going quiet
};

std::vector<double> of(const std::vector<Costs>& runs, double Costs::*field) {
  std::vector<double> out;
  for (const auto& r : runs) out.push_back(r.*field);
  return out;
}

// "; engine thread ... (medians of N runs)": the costs of a set of runs, printed beside their ratio.
std::string describe(const std::vector<Costs>& runs) {
  char text[400];
  std::snprintf(text, sizeof text,
                "; CPU per file: engine thread %.3f ms, process %.3f ms (fake server %.3f ms, client %.3f ms); "
                "peak RSS %.0f MiB with the fake servers' copies (medians of %zu runs)",
                bench::median(of(runs, &Costs::engine_ms)), bench::median(of(runs, &Costs::process_ms)),
                bench::median(of(runs, &Costs::server_ms)), bench::median(of(runs, &Costs::client_ms)),
                bench::median(of(runs, &Costs::peak_mib)), runs.size());
  return text;
}

std::size_t g_first_pairs = 5;
std::size_t g_first_cp = 1;
std::vector<std::size_t> g_scale_files{200'000};

// Only the sync is timed on either side: the server is made before and checked after.
struct EngineFirstSync {
  const Tree& tree;
  fs::path state = g_work / ("first-state-" + std::to_string(run_count++));
  Running run{tree.root, state, "/First", false};
  bool ok = false;
  Costs costs;

  explicit EngineFirstSync(const Tree& t) : tree(t) {}

  void sync() {
    const double process0 = bench::process_cpu_seconds(), bench0 = thread_cpu_now();
    const auto threads0 = bench::thread_stats();
    // Heap freed by earlier runs but kept by the allocator would count in this run's peak.
    malloc_trim(0);
    bench::reset_peak_rss();
    run.start();
    // Watches the server fill up, so the time to quiet after the last upload can be told.
    std::atomic<bool> done{false};
    std::optional<Steady::time_point> all_there;
    double watch_cpu = 0;
    std::thread watch([&] {
      std::size_t next = 0;
      while (!done.load() && next < tree.files.size()) {
        while (next < tree.files.size() && run.server().store().stat("/First/" + tree.files[next].rel)) ++next;
        if (next < tree.files.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (next == tree.files.size()) all_there = Steady::now();
      watch_cpu = thread_cpu_now();
    });
    ok = run.wait_quiet();
    const auto quiet = Steady::now();
    const double files = static_cast<double>(tree.files.size());
    costs.engine_ms = run.engine_cpu() * 1e3 / files;
    const double server = bench::cpu_between(threads0, bench::thread_stats(), kServerThreads);
    const double process = bench::process_cpu_seconds() - process0;
    const double bench_main = thread_cpu_now() - bench0;
    costs.peak_mib = static_cast<double>(bench::proc_status_kib("VmHWM:")) / 1024;
    done = true;
    watch.join();
    costs.process_ms = process * 1e3 / files;
    costs.server_ms = server * 1e3 / files;
    costs.client_ms = (process - server - bench_main - watch_cpu) * 1e3 / files;
    if (all_there) costs.quiet_after_ms = ms_between(*all_there, quiet);
  }
  bool check() { return ok && holds_tree(run.server(), tree); }
  ~EngineFirstSync() { fs::remove_all(state); }
};

struct CurlFirstSync {
  const Tree& tree;
  fake::FakeServer server{plain_answers()};
  fs::path folders = g_work / "curl-folders.conf";
  fs::path config = g_work / "curl-first.conf";
  std::string token;
  bool ok = false;

  explicit CurlFirstSync(const Tree& t) : tree(t) {
    server.add_account("ann", "secret");
    token = server.issue_token("ann");
    server.store().mkdirs("/First");
    // The engine makes the tree's folders on the server within its time: curl does too, in a
    // first run of its own before the uploads that need them. Each request is an operation of its
    // own (a list of data options would be joined into one body).
    std::ofstream made(folders);
    for (std::size_t d = 0; d < 100; ++d) {
      if (d > 0) made << "next\n";
      made << "url = \"" << server.url() << "/api/v1/files/mkdir?space=sync\"\n"
           << "header = \"Authorization: Bearer " << token << "\"\n"
           << "header = \"Content-Type: application/json\"\n"
           << "data = \"{\\\"name\\\":\\\"" << folder_of(d)
           << "\\\",\\\"parentPath\\\":\\\"/First\\\",\\\"onConflict\\\":\\\"fail\\\"}\"\n"
           << "fail\nnoproxy = \"*\"\nretry = 5\nretry-delay = 0\n";
    }
    std::ofstream f(config);
    for (const auto& s : tree.files) {
      const auto slash = s.rel.find('/');
      f << "upload-file = \"" << (tree.root / s.rel).native() << "\"\n";
      f << "url = \"" << server.url() << "/api/v1/uploads/simple?space=sync&parentPath=%2FFirst%2F" << s.rel.substr(0, slash)
        << "&name=" << s.rel.substr(slash + 1) << "&size=4096&mtime=0&onConflict=overwrite&sha256=" << s.sha256 << "\"\n";
    }
  }
  void sync() {
    ok = vesk::bench::run_command(
             {"curl", "--silent", "--show-error", "--parallel", "--parallel-max", "32", "-K", folders.native()}) &&
         vesk::bench::run_command({"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "-H",
                                   "Authorization: Bearer " + token, "-H", "Content-Type: application/octet-stream",
                                   "-H", "Expect:", "--retry", "5", "--retry-delay", "0", "--retry-all-errors",
                                   "--parallel", "--parallel-max", "32", "-K", config.native()});
  }
  bool check() { return ok && holds_tree(server, tree); }
};

bool cp_first_sync(const Tree& tree) {
  const fs::path out = g_work / "cp-copy";
  fs::remove_all(out);
  return vesk::bench::run_command({"cp", "-r", tree.root.native(), out.native()});
}

// One engine run beside curl on `tree`; false when either failed or the server lacks a file.
bool pair_with_curl(const Tree& tree, bench::Paired& with_curl, std::vector<Costs>& runs) {
  EngineFirstSync ours(tree);
  CurlFirstSync theirs(tree);
  with_curl.turn([&] { ours.sync(); }, [&] { theirs.sync(); });
  runs.push_back(ours.costs);
  return ours.check() && theirs.check();
}

std::string what_of(std::size_t files) {
  return std::to_string(files) + " files of 4 KiB in 100 folders, first sync";
}

// A larger tree, one pair beside curl: whether the engine's CPU per file stays flat as the tree grows.
void first_sync_at_scale(benchmark::State& state, std::size_t files, const std::vector<Costs>& base) {
  const Tree tree = make_tree(g_work / ("tree-" + std::to_string(files)), files);
  bench::Paired with_curl;
  std::vector<Costs> runs;
  const bool ok = pair_with_curl(tree, with_curl, runs);
  fs::remove_all(tree.root);
  if (!ok) {
    state.SkipWithError("a first sync of the larger tree failed or the server lacks a file");
    return;
  }
  with_curl.add_summary(what_of(files) + ": engine vs curl --parallel 32", describe(runs));
  const double small = bench::median(of(base, &Costs::engine_ms)), large = runs.front().engine_ms;
  char figure[240];
  std::snprintf(figure, sizeof figure,
                "engine thread %.3f ms per file at %zu files vs %.3f ms at %zu (%.2fx); process %.3f vs %.3f ms",
                large, files, small, g_files, small > 0 ? large / small : 0.0, runs.front().process_ms,
                bench::median(of(base, &Costs::process_ms)));
  bench::goal("first sync of " + std::to_string(files) + " files linear in CPU per file (at most 1.2x that at " +
                  std::to_string(g_files) + ")",
              figure, small > 0 && large <= 1.2 * small);
}

void BM_FirstSync(benchmark::State& state) {
  if (g_tree.files.empty()) g_tree = make_tree(g_work / "tree", g_files);
  bench::Paired with_curl;
  bench::Paired with_cp;
  std::vector<Costs> runs;
  for (auto _ : state) {
    bool ok = pair_with_curl(g_tree, with_curl, runs);
    if (g_first_cp != 0) {
      EngineFirstSync ours(g_tree);
      bool copied = false;
      with_cp.turn([&] { ours.sync(); }, [&] { copied = cp_first_sync(g_tree); });
      runs.push_back(ours.costs);
      ok = ok && ours.check() && copied;
    }
    if (!ok) {
      state.SkipWithError("a first sync failed or the server lacks a file");
      return;
    }
  }
  std::vector<double> quiet_after;
  for (const auto& r : runs)
    if (r.quiet_after_ms) quiet_after.push_back(*r.quiet_after_ms);
  const double quiet_max = quiet_after.empty() ? 1e9 : *std::max_element(quiet_after.begin(), quiet_after.end()) / 1e3;
  char quiet[128];
  std::snprintf(quiet, sizeof quiet, "; quiet %.1f s (median; max %.1f s) after the server held every file",
                bench::median(quiet_after) / 1e3, quiet_max);
  with_curl.report(state, what_of(g_files) + ": engine vs curl --parallel 32 (single-request uploads)",
                   quiet + describe(runs));
  if (g_first_cp != 0) with_cp.report(state, what_of(g_files) + ": engine vs cp -r");
  char figure[160];
  std::snprintf(figure, sizeof figure, "%.2fx median, %.2fx min, %zu pairs", with_curl.ratio(), with_curl.min_ratio(),
                with_curl.ours().size());
  bench::goal("first sync of " + std::to_string(g_files) + " small files at most 1.0x curl x32", figure,
              with_curl.ratio() <= 1.0);
  std::snprintf(figure, sizeof figure, "%.1f s median, %.1f s max after the server held every file",
                bench::median(quiet_after) / 1e3, quiet_max);
  bench::goal("quiet within 10 s of the last upload's answer", figure, quiet_max <= 10.0);
  for (std::size_t files : g_scale_files) first_sync_at_scale(state, files, runs);
}

// ---- Steady work --------------------------------------------------------------------------------

std::size_t g_steady_files = 20'000;
std::size_t g_changes = 200;

// A synced pair of small files, then a seeded stream of local changes (edits, new files,
// deletions, renames, bursts of new files) at a few a second; the engine thread's CPU time over
// the stream, until it is quiet again, per change. The server must end up with every local file.
void BM_SteadyWork(benchmark::State& state) {
  const fs::path local = g_work / "steady";
  std::string body(1024, 'x');
  std::vector<std::string> files;
  for (std::size_t i = 0; i < g_steady_files; ++i) {
    const std::string rel = "s" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    fs::create_directories(local / ("s" + std::to_string(i % 100)));
    std::ofstream(local / rel, std::ios::binary) << body << i;
    files.push_back(rel);
  }
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& f : files) fs::last_write_time(local / f, old);

  for (auto _ : state) {
    Running run(local, g_work / "steady-state", "/Steady");
    if (!run.wait_quiet()) {
      state.SkipWithError("the first sync never went quiet");
      return;
    }
    std::mt19937 random(38);
    std::size_t made = 0;
    const double cpu0 = run.engine_cpu();
    const auto t0 = Steady::now();
    std::size_t changes = 0;
    auto pick = [&]() -> std::size_t { return std::uniform_int_distribution<std::size_t>(0, files.size() - 1)(random); };
    while (changes < g_changes) {
      const int op = std::uniform_int_distribution<int>(0, 99)(random);
      if (op < 40) {
        std::ofstream(local / files[pick()], std::ios::binary | std::ios::app) << "edit " << changes;
        ++changes;
      } else if (op < 60) {
        const std::string rel = "s" + std::to_string(pick() % 100) + "/new" + std::to_string(made++) + ".txt";
        std::ofstream(local / rel, std::ios::binary) << body << "new";
        files.push_back(rel);
        ++changes;
      } else if (op < 75 && files.size() > 1) {
        const std::size_t i = pick();
        fs::remove(local / files[i]);
        files[i] = files.back();
        files.pop_back();
        ++changes;
      } else if (op < 95) {
        const std::size_t i = pick();
        const std::string rel = files[i].substr(0, files[i].find('/')) + "/moved" + std::to_string(made++) + ".txt";
        fs::rename(local / files[i], local / rel);
        files[i] = rel;
        ++changes;
      } else {
        // A burst: 50 new files at once.
        for (int b = 0; b < 50; ++b) {
          const std::string rel = "burst" + std::to_string(made) + "/b" + std::to_string(b) + ".txt";
          fs::create_directories(local / ("burst" + std::to_string(made)));
          std::ofstream(local / rel, std::ios::binary) << body << b;
          files.push_back(rel);
        }
        ++made;
        changes += 50;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // The last changes reach the engine after the watcher's quiet time.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!run.wait_quiet()) {
      state.SkipWithError("the engine never went quiet after the changes");
      return;
    }
    const double cpu = run.engine_cpu() - cpu0;
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    std::size_t missing = 0;
    for (const auto& f : files)
      if (!run.server().store().stat("/Steady/" + f)) ++missing;
    if (missing != 0) {
      state.SkipWithError("the server lacks files after the changes");
      return;
    }
    state.counters["cpu_ms_per_change"] = cpu * 1e3 / static_cast<double>(changes);
    char line[256];
    std::snprintf(line, sizeof line,
                  "%zu synced files, %zu seeded local changes over %.0f s: %.1f ms of engine-thread CPU per change "
                  "(%.2f of a core); goal: at most 20 ms",
                  g_steady_files, changes, wall, cpu * 1e3 / static_cast<double>(changes), cpu / wall);
    bench::summary().push_back(line);
    const double per_change = cpu * 1e3 / static_cast<double>(changes);
    std::snprintf(line, sizeof line, "%.1f ms per change (%zu changes, one run)", per_change, changes);
    bench::goal("steady work at " + std::to_string(g_steady_files) + " files: at most 20 ms of engine CPU per change",
                line, per_change <= 20.0);
  }
}

BENCHMARK(BM_SaveToServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SteadyWork)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && (bench::take_size_flag(argv[i], "--saves", g_saves) || bench::take_size_flag(argv[i], "--files", g_files) ||
                  bench::take_size_flag(argv[i], "--first-pairs", g_first_pairs) ||
                  bench::take_size_flag(argv[i], "--steady-files", g_steady_files) ||
                  bench::take_size_flag(argv[i], "--changes", g_changes) ||
                  bench::take_size_flag(argv[i], "--first-cp", g_first_cp) ||
                  bench::take_size_list_flag(argv[i], "--scale-files", g_scale_files)))
      continue;
    rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  // Registered here, after the flags: its pair count is one of them.
  benchmark::RegisterBenchmark("BM_FirstSync", BM_FirstSync)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(static_cast<benchmark::IterationCount>(std::max<std::size_t>(g_first_pairs, 1)));
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-run-loop-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  g_work = templ;
  benchmark::RunSpecifiedBenchmarks();
  bench::print_summary("The run loop end to end (ratio = ours / theirs, below 1 is faster):");
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_work, ec);
  return 0;
}
