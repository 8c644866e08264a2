// The remote folder browser on a large server folder: list_remote of a folder of 20,000
// subfolders (20 pages of 1,000) with 200 devices, against the fake server over loopback, beside
// one curl fetching the same 20 pages and the device list; ratio = list_remote / curl.
// --remote-folders=N and --remote-devices=N shrink it for a quick check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "fake_server.hpp"
#include "supervisor.hpp"

extern char** environ;

namespace {

// Used twice: main creates this many folders on the server, and the benchmark works out from it
// how many pages curl must fetch.
std::size_t g_folders = 20'000;
std::size_t g_devices = 200;
std::unique_ptr<vesk::fake::FakeServer> g_server;
std::string g_token;

void run_quiet(benchmark::State& state, std::vector<std::string> args) {
  if (!vesk::bench::run_command(args)) state.SkipWithError(("running " + args[0] + " failed").c_str());
}

void BM_ListRemoteVsCurl(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp then puts the real name in place of the
  // X's, and the same string serves as the supervisor's folder and for the removal at the end.
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-remote-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return state.SkipWithError("mkdtemp");
  vesk::Supervisor sup(templ);
  {
    // The lock is held only for this block, and is released before list_remote is called.
    auto l = sup.lock();
    vesk::AgentConfig c;
    c.server_url = g_server->url();
    c.username = "bench";
    c.device_id = "0123456789abcdef";
    l->config = c;
    l->token = g_token;
  }
  // With --fail an HTTP error gives a non-zero exit status, so an error page can't count as a
  // quick success. All URLs go to one curl process, which can reuse its connection.
  std::vector<std::string> args{"curl",      "--silent", "--show-error", "--fail",
                                "--noproxy", "*",        "-H",           "Authorization: Bearer " + g_token};
  const std::string base = g_server->url() + "/api/v1/files?space=sync&path=%2Fbig&limit=1000";
  args.push_back(base);
  // The first page carries no page parameter. 20,000 folders add offsets 1000 to 19000, 20 pages
  // in all; 2,500 would add o1000 and o2000, three pages.
  for (std::size_t offset = 1000; offset < g_folders; offset += 1000)
    args.push_back(base + "&page=o" + std::to_string(offset));
  args.push_back(g_server->url() + "/api/v1/sync/devices");

  vesk::bench::Paired paired;
  std::size_t rows = 0;
  for (auto _ : state) {
    paired.turn(
        [&] {
          auto r = sup.list_remote("/big");
          // The return leaves only the lambda; the round still goes on to curl.
          if (!r) return state.SkipWithError(r.error().display().c_str());
          rows = r->size();
        },
        [&] { run_quiet(state, args); });
    // Empties the server's list of requests between rounds, outside both timed functions, so it
    // doesn't grow with each one.
    g_server->clear_requests();
  }
  state.counters["rows"] = static_cast<double>(rows);
  paired.report(state, "Supervisor::list_remote vs curl of the same pages");
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
}
BENCHMARK(BM_ListRemoteVsCurl)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Our own flags are taken out first, because the check for unrecognized arguments would refuse
  // them. Both prefixes are 17 characters long, hence the same substr; a value that isn't a number
  // makes stoul throw.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--remote-folders=")) {
      g_folders = std::stoul(a.substr(17));
    } else if (a.starts_with("--remote-devices=")) {
      g_devices = std::stoul(a.substr(17));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  // Done before the server is created, as changing the environment isn't safe while other threads
  // may read it.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);

  // Answers uncompressed for both sides: the fake server's compression would cost more than
  // either side's own work.
  vesk::fake::FakeServer::Options options;
  options.compress = false;
  g_server = std::make_unique<vesk::fake::FakeServer>(options);
  g_server->add_account("bench", "bench");
  g_token = g_server->issue_token("bench");
  for (std::size_t i = 0; i < g_folders; ++i) g_server->store().mkdirs("/big/folder " + std::to_string(i));
  for (std::size_t d = 0; d < g_devices; ++d) {
    nlohmann::json pairs = nlohmann::json::array();
    for (std::size_t p = 0; p < 5; ++p)
      pairs.push_back({{"remotePath", "/big/folder " + std::to_string((d * 97 + p * 13) % g_folders)}});
    // Only the ids are unique; the names repeat after 50 devices, so 3 and 53 are both Computer 3.
    g_server->book().heartbeat(
        "device-" + std::to_string(d),
        {{"name", "Computer " + std::to_string(d % 50)}, {"status", "idle"}, {"pairs", pairs}});
  }

  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary("Ratios (ours / theirs; below 1 is faster):");
  benchmark::Shutdown();
  // Ends the server here, before the destruction of globals begins.
  g_server.reset();
  return 0;
}
