// The post-quantum check of update packages: vesk_update_pq::verify_with on a 64 MiB package
// beside `openssl dgst -shake256` of the same file (the SHAKE256 pass over the package is most of
// the work), and the cost of one verification of a short message beside the npm reference
// (liboqs built to WebAssembly) verifying the same triple; each reported as a ratio (ours /
// theirs; below 1 is faster). noble's time is printed too.
//
// Needs node and `npm ci` in update-signature/tools (the signatures are made there with a fresh
// key); without them the benchmarks say so and are skipped.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --package-mib=N   size of the package in MiB (default 64)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vesk_update_pq.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t g_mib = 64;
fs::path g_work;
std::string g_setup_error;
std::string g_package, g_package_sig, g_key, g_short, g_short_sig;
double g_liboqs_ns = 0, g_noble_ns = 0;

const fs::path kTools = fs::path(__FILE__).parent_path().parent_path() / "update-signature" / "tools";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using vesk::bench::run_command;

void set_up() {
  std::string content = vesk::bench::random_bytes(g_mib << 20, 1);
  std::ofstream(g_work / "package.bin", std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  g_package = std::move(content);

  if (!fs::exists(kTools / "node_modules")) {
    g_setup_error = "run `npm ci` in " + kTools.native() + " first";
    return;
  }
  if (!run_command({"node", (kTools / "bench-helper.mjs").native(), "sign", g_work.native()})) {
    g_setup_error = "the npm signer failed";
    return;
  }
  g_key = read_file(g_work / "key.txt");
  g_package_sig = read_file(g_work / "package.sig");
  g_short = read_file(g_work / "short.bin");
  g_short_sig = read_file(g_work / "short.sig");
  if (!run_command({"node", (kTools / "bench-helper.mjs").native(), "verify", g_work.native(), "200"},
             g_work / "npm.json")) {
    g_setup_error = "the npm reference failed";
    return;
  }
  const std::string times = read_file(g_work / "npm.json");
  if (std::sscanf(times.c_str(), "{\"liboqs\":%lf,\"noble\":%lf}", &g_liboqs_ns, &g_noble_ns) != 2)
    g_setup_error = "unreadable npm timings: " + times;
}

bool ready(benchmark::State& state) {
  if (g_setup_error.empty()) return true;
  state.SkipWithError(g_setup_error.c_str());
  return false;
}

void BM_VerifyWithPackage(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto r = vesk_update_pq::verify_with(g_package, g_package_sig, g_key);
    if (!r) {
      state.SkipWithError(std::string(r.error().message()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_package.size()));
}

void BM_OpensslShake256Package(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_command({"openssl", "dgst", "-shake256", (g_work / "package.bin").native()})) {
      state.SkipWithError("running openssl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_package.size()));
}

void BM_VerifyWithShort(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto r = vesk_update_pq::verify_with(g_short, g_short_sig, g_key);
    if (!r) {
      state.SkipWithError(std::string(r.error().message()).c_str());
      break;
    }
  }
}

BENCHMARK(BM_VerifyWithPackage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslShake256Package)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyWithShort)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--package-mib", &g_mib}})) return 1;

  vesk::bench::WorkDir work("update-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();
  set_up();

  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.seconds;
  std::printf("\nratio = ours / theirs (below 1 is faster)\n");
  if (s.contains("BM_VerifyWithPackage") && s.contains("BM_OpensslShake256Package")) {
    const double ours = reporter.median_of("BM_VerifyWithPackage");
    const double theirs = reporter.median_of("BM_OpensslShake256Package");
    std::printf("%-58s %.2fx median, %.2fx min  (%.0f MiB/s vs %.0f MiB/s, %zu MiB)\n",
                "verify_with vs openssl dgst -shake256",
                reporter.ratio("BM_VerifyWithPackage", "BM_OpensslShake256Package"),
                reporter.min_ratio("BM_VerifyWithPackage", "BM_OpensslShake256Package"),
                static_cast<double>(g_mib) / ours, static_cast<double>(g_mib) / theirs, g_mib);
  }
  if (s.contains("BM_VerifyWithShort") && g_liboqs_ns > 0) {
    const double ours_us = reporter.median_of("BM_VerifyWithShort") * 1e6;
    std::printf("%-58s %.2fx  (%.0f us vs %.0f us; noble %.0f us)\n",
                "verify_with vs liboqs (npm, WebAssembly), short message", ours_us / (g_liboqs_ns / 1e3),
                ours_us, g_liboqs_ns / 1e3, g_noble_ns / 1e3);
  }
  if (!g_setup_error.empty()) std::printf("skipped: %s\n", g_setup_error.c_str());
  benchmark::Shutdown();

  return 0;
}
