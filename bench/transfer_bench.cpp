// Downloads and uploads of one large file over loopback against the fake server, beside curl(1)
// moving the same bytes to and from the same server, reported as ratios (ours / curl's; below 1
// is faster).
//
// Ours: Client::download into a part file (with the final fsync), and a multipart upload
// (create, the parts three at a time, complete). curl: the same download into a file, followed
// by an fsync of that file (the flush to disk dominates both on a real disk; TMPDIR=/dev/shm
// shows the transfer alone), and the
// same bytes in one single-request upload. The server checks the SHA-256 of both uploads. The
// fake server reads request bodies in small pieces, which bounds the upload rate of each
// connection; the upload ratio therefore shows mostly what parallel parts gain.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --transfer-mib=N   size of the file in MiB (default 1024)
#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/transfers.hpp"
#include "fake_server.hpp"
#include "localfs.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t g_mib = 1024;
fs::path g_work;
std::unique_ptr<vesk::fake::FakeServer> g_server;
std::string g_token;
std::string g_item_id;
std::string g_sha256;

std::uint64_t bytes() {
  return static_cast<std::uint64_t>(g_mib) << 20;
}
fs::path source_file() {
  return g_work / "source.bin";
}

// The file to upload and the server's copy to download: the same pseudo-random bytes.
void set_up() {
  std::string content = vesk::bench::random_bytes(bytes(), 1);
  std::ofstream(source_file(), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  g_server = std::make_unique<vesk::fake::FakeServer>();
  g_server->add_account("bench", "bench");
  g_token = g_server->issue_token("bench");
  auto entry = g_server->store().put_file("/bench/down.bin", std::move(content), 0);
  if (!entry) std::abort();
  g_item_id = entry->id;
  g_sha256 = *entry->hash;
}

vesk::Client client() {
  auto c = vesk::Client::create(g_server->url(), g_token);
  if (!c) std::abort();
  return std::move(*c);
}

// Runs curl with its output thrown away; fails the benchmark when it fails.
void run_curl(benchmark::State& state, std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "-H",
                             "Authorization: Bearer " + g_token});
  if (!vesk::bench::run_command(std::move(args))) state.SkipWithError("running curl failed");
}

// The server logs every request with its body; uploads would pile up there.
void drop_request_log(benchmark::State& state) {
  state.PauseTiming();
  g_server->clear_requests();
  state.ResumeTiming();
}

// One download and one upload by a client of its own, in a child of this process: the fake server
// (threads of this process, holding every byte it serves and receives) isn't in the child, so
// what the transfers add to the child's resident size at its peak is the client's own (KiB;
// -1 when it can't be told).
long client_peak_kib() {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const long added = vesk::bench::added_peak_kib([] {
      auto c = client();
      const auto part = g_work / ".peak.bin.vesk-part";
      if (!c.download(g_item_id, part, std::nullopt, {})) ::_exit(1);
      fs::remove(part);
      const vesk::UploadSpec spec{"/bench", "up-peak.bin", bytes(), 0, "overwrite", std::nullopt, g_sha256};
      auto session = c.create_upload(spec);
      if (!session || !vesk::api::send_missing_parts(c, *session, source_file(), bytes()) ||
          !c.complete_upload(session->id))
        ::_exit(1);
    });
    const bool sent = ::write(out[1], &added, sizeof added) == static_cast<ssize_t>(sizeof added);
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  long added = -1;
  if (pid < 0 || ::read(out[0], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) added = -1;
  ::close(out[0]);
  int status = 0;
  if (pid > 0 && (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) added = -1;
  return added;
}

void BM_ClientDownload(benchmark::State& state) {
  auto c = client();
  const auto part = g_work / ".down.bin.vesk-part";
  for (auto _ : state) {
    fs::remove(part);
    auto tag = c.download(g_item_id, part, std::nullopt, {});
    if (!tag || fs::file_size(part) != bytes()) {
      state.SkipWithError(tag ? "short download" : tag.error().display().c_str());
      break;
    }
  }
  fs::remove(part);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes()));
}

void BM_CurlDownload(benchmark::State& state) {
  const auto out = g_work / "curl-down.bin";
  const std::string url = g_server->url() + "/api/v1/files/content?space=sync&id=" + g_item_id;
  for (auto _ : state) {
    run_curl(state, {"-o", out.native(), url});
    // Our download ends with its data on stable storage; so must curl's, for the same work.
    int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync of curl's file failed");
    if (fd >= 0) ::close(fd);
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes()));
}

void BM_ClientUpload(benchmark::State& state) {
  auto c = client();
  const vesk::UploadSpec spec{"/bench", "up-client.bin", bytes(), 0, "overwrite", std::nullopt, g_sha256};
  for (auto _ : state) {
    auto session = c.create_upload(spec);
    vesk::Result<void> sent = session ? vesk::api::send_missing_parts(c, *session, source_file(), bytes())
                                : vesk::Result<void>(std::unexpected(session.error()));
    auto done =
        sent ? c.complete_upload(session->id) : vesk::Result<vesk::Entry>(std::unexpected(sent.error()));
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      break;
    }
    drop_request_log(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes()));
}

void BM_CurlUpload(benchmark::State& state) {
  const std::string url = g_server->url() +
                          "/api/v1/uploads/simple?space=sync&parentPath=%2Fbench&name=up-curl.bin&size=" +
                          std::to_string(bytes()) + "&mtime=0&onConflict=overwrite&sha256=" + g_sha256;
  for (auto _ : state) {
    run_curl(state, {"-X", "PUT", "-H", "Content-Type: application/octet-stream", "-H",
                     "Expect:", "--upload-file", source_file().native(), url});
    drop_request_log(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes()));
}

BENCHMARK(BM_ClientDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CurlDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ClientUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CurlUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

using vesk::bench::RatioReporter;
using vesk::bench::take_size_flag;

// The median of the ratios of runs paired by repetition (--benchmark_repetitions=N with
// --benchmark_enable_random_interleaving=true runs them in turns), with the median rates.
void print_ratio(const RatioReporter& r, const char* ours, const char* theirs, const char* what) {
  double a = r.median_of(ours), b = r.median_of(theirs);
  if (a <= 0 || b <= 0) return;
  const double mib = static_cast<double>(g_mib);
  std::printf("%-44s %.2fx median, %.2fx min  (%.0f MiB/s vs %.0f MiB/s)\n", what, r.ratio(ours, theirs),
              r.min_ratio(ours, theirs), mib / a, mib / b);
}

}  // namespace

int main(int argc, char** argv) {
  // Paired and interleaved unless told otherwise: five repetitions of each, run in random turns,
  // so the ratio pairs runs made under the same load.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  auto given = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (!vesk::bench::initialize(argc, argv, {{"--transfer-mib", &g_mib}})) return 1;
  vesk::bench::drop_proxies();

  vesk::bench::WorkDir work("transfer-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();
  set_up();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nFile of %zu MiB over loopback; ratio = ours / curl's time (below 1 is faster)\n", g_mib);
  print_ratio(reporter, "BM_ClientDownload", "BM_CurlDownload", "Client::download vs curl -o + fsync");
  print_ratio(reporter, "BM_ClientUpload", "BM_CurlUpload", "multipart upload vs curl --upload-file");
  g_server->clear_requests();
  const long client = client_peak_kib();
  if (client >= 0) {
    std::printf("memory of the client: one download and one upload add %.1f MiB at their peak (a process of its own)\n",
                static_cast<double>(client) / 1024.0);
  } else {
    std::printf("memory of the client: could not be measured\n");
  }
  std::printf("peak memory of this process (client and fake server, which holds every byte): %.0f MiB\n",
              static_cast<double>(vesk::bench::peak_rss_kib()) / 1024.0);
  benchmark::Shutdown();

  g_server.reset();
  return 0;
}
