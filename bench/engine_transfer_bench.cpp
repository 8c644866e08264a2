// Transfers through the engine against the fake server over loopback, beside curl(1) moving the
// same bytes from and to the same server, reported as paired ratios (ours / curl's; below 1 is
// faster).
//
// - Many small files: 10,000 files of 4 KiB in 100 folders, downloaded by the pool (dispatch, 32
//   jobs at once, each placed and recorded by the join; the download half of a sync without its
//   gather and plan, so not a first sync: run_loop_bench times that) beside `curl --parallel --parallel-max 32`
//   writing the same files. Ours syncs each part file, its folder and the state database; curl
//   syncs nothing (TMPDIR=/dev/shm shows the transfer work alone).
// - One large file each way: a download in the pass (part file, hash, placing) beside curl -o
//   and an fsync; a multipart upload in the pass beside curl's single-request upload.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --files=N        small files (default 10000)
//   --large-mib=N    size of the large file in MiB (default 1024)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "engine/pool.hpp"
#include "fake_server.hpp"
#include "localfs.hpp"
#include "planner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk;

std::size_t g_files = 10'000;
std::size_t g_large_mib = 1024;
fs::path g_work;
std::unique_ptr<fake::FakeServer> g_server;
std::string g_token;
std::vector<Entry> g_small;
Entry g_large;

using vesk::bench::random_bytes;

// The fake server runs in this process and keeps every file in memory: the small files and the
// large file lie on it only while their benchmark runs, and each upload is deleted once it is
// in, so that the process holds one large file at a time.
void set_up() {
  fake::FakeServer::Options options;
  options.reserve_bodies = true;
  g_server = std::make_unique<fake::FakeServer>(options);
  g_server->add_account("bench", "bench");
  g_token = g_server->issue_token("bench");
  g_server->store().mkdirs("/up");
  // Written a MiB at a time: a copy of the whole file in memory would be the run's peak.
  vesk::bench::write_random_file(g_work / "upload.bin", g_large_mib << 20, 11);
}

void put_small() {
  g_small.clear();
  for (std::size_t i = 0; i < g_files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "/small/d%03zu/f%05zu.bin", i % 100, i);
    auto e = g_server->store().put_file(rel, random_bytes(4096, i + 1), 1'600'000'000'000);
    if (!e) std::abort();
    g_small.push_back(*e);
  }
}

void put_large() {
  auto e = g_server->store().put_file("/large/big.bin", random_bytes(g_large_mib << 20, 7), 1'600'000'000'000);
  if (!e) std::abort();
  g_large = *e;
}

void remove_from_server(const char* path) {
  if (auto there = g_server->store().stat(path)) (void)g_server->store().remove(there->id);
}

// A fresh engine with one pair on a fresh local folder.
struct Bed {
  std::optional<EngineCreated> made;
  PairConfig pair;

  Bed(const std::string& name, const std::string& remote) {
    fs::remove_all(g_work / name);
    fs::create_directories(g_work / name / "local");
    pair.id = "0000000000000001";
    pair.local_path = g_work / name / "local";
    pair.remote_path = remote;
    AgentConfig cfg;
    cfg.server_url = g_server->url();
    cfg.username = "bench";
    cfg.device_id = "0123456789abcdef";
    cfg.pairs = {pair};
    EngineOptions o;
    o.data_dir = g_work / name / "state";
    auto e = Engine::create(std::move(cfg), g_token, o);
    if (!e) std::abort();
    made.emplace(std::move(*e));
    eng().quick_transfers = true;
    eng().part_limit = 16u << 20;
  }
  Engine& eng() { return made->engine; }
};

// True when done; otherwise says why on stderr.
bool report(const Outcome& o) {
  if (std::holds_alternative<Outcome::Done>(o.value)) return true;
  if (const auto* n = std::get_if<Outcome::NotReady>(&o.value)) std::fprintf(stderr, "not ready: %s\n", n->reason.c_str());
  if (const auto* f = std::get_if<Outcome::Failed>(&o.value))
    std::fprintf(stderr, "failed: %s\n", f->error.display().c_str());
  return false;
}

bool run_curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "--silent", "--no-progress-meter", "--show-error", "--fail", "--noproxy", "*", "-H",
                             "Authorization: Bearer " + g_token});
  return vesk::bench::run_command(std::move(args));
}

std::string content_url(const std::string& id) {
  return g_server->url() + "/api/v1/files/content?space=sync&id=" + id;
}

// ---- Many small files -------------------------------------------------------------------------

bool engine_small() {
  Bed bed("small", "/small");
  std::vector<Action> actions;
  for (const auto& e : g_small) {
    if (!bed.eng().state.remote_put(e)) return false;
    actions.push_back(Action{Action::Download{e.path.substr(std::strlen("/small/")), e.id, false}});
  }
  Gathered view;
  std::vector<std::uint64_t> bytes(actions.size(), 4096);
  Pool pool;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Dispatched d = bed.eng().dispatch(bed.pair, actions[i], view);
    auto* job = d.as<Dispatched::Pooled>();
    if (!job) return false;
    while (pool.must_wait(job->job))
      if (!bed.eng().await_job(bed.pair, pool, view, actions, bytes)) return false;
    bed.eng().start_job(pool, i, std::move(job->job));
  }
  while (!pool.empty())
    if (!bed.eng().await_job(bed.pair, pool, view, actions, bytes)) return false;
  return bed.eng().downloads == g_small.size();
}

bool curl_small() {
  const fs::path out = g_work / "curl-small";
  fs::remove_all(out);
  const fs::path config = g_work / "curl-small.conf";
  {
    std::ofstream f(config);
    for (const auto& e : g_small)
      f << "url = \"" << content_url(e.id) << "\"\noutput = \"" << (out / e.path.substr(1)).native() << "\"\n";
  }
  return run_curl({"--parallel", "--parallel-max", "32", "--create-dirs", "-K", config.native()});
}

void BM_SmallFiles(benchmark::State& state) {
  put_small();
  bench::Paired paired;
  bool ok = true;
  for (auto _ : state) {
    paired.turn([&] { ok = ok && engine_small(); }, [&] { ok = ok && curl_small(); });
    if (!ok) {
      state.SkipWithError("a download failed");
      break;
    }
  }
  remove_from_server("/small");
  if (ok)
    paired.report(state, std::to_string(g_files) +
                             " files of 4 KiB downloaded by the pool (no gather, no plan: not a first sync) vs curl "
                             "--parallel 32");
}

// ---- One large file each way ------------------------------------------------------------------

bool engine_large_down() {
  Bed bed("large", "/large");
  if (!bed.eng().state.remote_put(g_large)) return false;
  return report(bed.eng().download_file(bed.pair, "big.bin", g_large.id, Gathered{}, false));
}

bool curl_large_down() {
  const fs::path out = g_work / "curl-big.bin";
  fs::remove(out);
  if (!run_curl({"-o", out.native(), content_url(g_large.id)})) return false;
  int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The local file, old enough not to count as still being written; not timed.
std::unique_ptr<Bed> prepare_large_up() {
  remove_from_server("/up/big.bin");
  auto bed = std::make_unique<Bed>("up", "/up");
  const fs::path file = bed->pair.local_path / "big.bin";
  fs::copy_file(g_work / "upload.bin", file);
  const std::int64_t ms = 1'600'000'000'000;
  struct timespec t[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), t, 0);
  return bed;
}

bool engine_large_up(Bed& bed) {
  LocalItem item;
  item.rel = "big.bin";
  item.size = g_large_mib << 20;
  item.mtime = 1'600'000'000'000;
  Gathered view = Gathered::create({}, {item}, {}, {});
  Outcome o = bed.eng().upload_file(bed.pair, Action{Action::Upload{std::nullopt, std::nullopt, "big.bin"}}, view);
  g_server->clear_requests();
  remove_from_server("/up/big.bin");
  return report(o);
}

bool curl_large_up() {
  const std::string url = g_server->url() + "/api/v1/uploads/simple?space=sync&parentPath=%2Fup&name=curl.bin&size=" +
                          std::to_string(g_large_mib << 20) + "&mtime=0&onConflict=overwrite&sha256=" +
                          localfs::sha256_file(g_work / "upload.bin").value();
  bool ok = run_curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "--upload-file",
                      (g_work / "upload.bin").native(), url});
  g_server->clear_requests();
  remove_from_server("/up/curl.bin");
  return ok;
}

void BM_LargeDownload(benchmark::State& state) {
  put_large();
  bench::Paired paired;
  bool ok = true;
  for (auto _ : state) {
    paired.turn([&] { ok = ok && engine_large_down(); }, [&] { ok = ok && curl_large_down(); });
    if (!ok) {
      state.SkipWithError("a download failed");
      break;
    }
  }
  remove_from_server("/large/big.bin");
  if (ok) paired.report(state, std::to_string(g_large_mib) + " MiB down: engine in the pass vs curl -o + fsync");
}

void BM_LargeUpload(benchmark::State& state) {
  bench::Paired paired;
  for (auto _ : state) {
    bool ok = true;
    auto bed = prepare_large_up();
    paired.turn([&] { ok = ok && engine_large_up(*bed); }, [&] { ok = ok && curl_large_up(); });
    if (!ok) {
      state.SkipWithError("an upload failed");
      return;
    }
  }
  paired.report(state, std::to_string(g_large_mib) + " MiB up: engine multipart vs curl --upload-file");
}

BENCHMARK(BM_SmallFiles)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The fake server runs in this process, and glibc would keep the part buffers its threads
  // free (and a simple upload's growing body) in their arenas, counted as ours: blocks of a MiB
  // and more go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (!vesk::bench::initialize(argc, argv, {{"--files", &g_files}, {"--large-mib", &g_large_mib}})) return 1;
  vesk::bench::drop_proxies();
  vesk::bench::WorkDir work("engine-transfer");
  if (work.path().empty()) return 1;
  g_work = work.path();
  set_up();
  benchmark::RunSpecifiedBenchmarks();
  bench::print_summary("Engine transfers beside curl (ratio = ours / curl's time, below 1 is faster):");
  // The fake server's files included: it runs in this process.
  std::printf("peak RSS of the process (engine and fake server): %ld MiB\n", bench::peak_rss_kib() / 1024);
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
