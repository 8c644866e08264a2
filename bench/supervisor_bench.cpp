// The cost of one publish with a large status (10,000 problems, 1,000 conflicts, 50 activity
// entries): the snapshot built, written as the window's JSON and handed to the window, beside
// writing that Status alone; ratio = publish / the Status's own text.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "snapshot.hpp"
#include "supervisor.hpp"

namespace {

// Problems and conflicts alternate between two pairs, so an even number matches the per-pair
// counts, which are halves rounded down.
std::size_t g_problems = 10'000;
std::size_t g_conflicts = 1'000;

// Hands an event over as the shell does: its payload written as text.
class TextApp final : public vesk::AppHandle {
 public:
  // Compact text on one line. With the replace handler, invalid UTF-8 becomes a replacement
  // character where the default would throw. DoNotOptimize keeps the compiler from dropping the
  // unused result.
  void emit(std::string_view, const nlohmann::json& payload) override {
    benchmark::DoNotOptimize(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  vesk::Result<void> notify(std::string_view, std::string_view) override { return {}; }
  // Runs the task before returning, as run_on_main does, so work handed over during a publish is
  // part of the time measured for it.
  void spawn(std::function<void()> task) override { task(); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_main_window() override {}
  void hide_main_window() override {}
  vesk::Result<void> open_url(std::string_view) override { return {}; }
  vesk::Result<void> open_path(const std::filesystem::path&) override { return {}; }
  vesk::Result<void> reveal(const std::filesystem::path&) override { return {}; }
  vesk::Result<bool> autostart_enabled() override { return false; }
  vesk::Result<void> enable_autostart() override { return {}; }
  vesk::Result<void> disable_autostart() override { return {}; }
  std::optional<std::filesystem::path> pick_folder(std::string_view) override { return std::nullopt; }
  void exit(int) override {}
};

// Problem 1234 lands in the first pair as folder12/file1234.txt, problem 1235 in the second. All
// paths differ, so the lists hold no repeated entries.
vesk::Status big_status() {
  vesk::Status s;
  s.state = vesk::StatusState::Attention;
  s.online = true;
  const std::vector<std::string> ids = {"a1b2c3d4e5f60718", "b1b2c3d4e5f60718"};
  for (const auto& id : ids) {
    vesk::PairStatus p;
    p.id = id;
    p.local_path = "/home/ann/" + id;
    p.remote_path = "/" + id;
    p.conflicts = g_conflicts / 2;
    p.problems = g_problems / 2;
    s.pairs.push_back(p);
  }
  for (std::size_t i = 0; i < g_problems; ++i)
    s.problems.push_back({ids[i % 2], "folder" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
                          "the name isn't allowed on the server"});
  for (std::size_t i = 0; i < g_conflicts; ++i)
    s.conflicts.push_back({ids[i % 2], "conflicts/c" + std::to_string(i) + ".docx", "conflict-" + std::to_string(i)});
  for (int i = 0; i < 50; ++i) s.activity.push_back({1'700'000'000'000 + i, ids[0], "some/file.txt", "up", "Uploaded"});
  return s;
}

// Fills the supervisor by hand with a configuration, a token and an engine handle, so no server or
// real engine is needed. The status is copied in, and both sides of the comparison therefore write
// equal data.
void BM_PublishVsStatusText(benchmark::State& st) {
  vesk::Supervisor sup("/tmp/vesk-bench-state");
  TextApp app;
  vesk::Status status = big_status();
  vesk::WatchCell<vesk::Status> status_cell;
  vesk::WatchCell<std::optional<vesk::Transfer>> transfer_cell;
  vesk::WatchCell<std::optional<vesk::Progress>> progress_cell;
  // Nothing reads rx; holding it keeps the receiving end alive as long as the handle that has tx.
  auto [tx, rx] = vesk::make_channel<vesk::Command>(vesk::kCommandQueueCapacity);
  {
    // The guard ends with this block, so the lock is free again before the first publish.
    auto l = sup.lock();
    vesk::AgentConfig c;
    c.server_url = "https://vesk.example";
    c.username = "ann";
    l->config = c;
    l->token = "t";
    l->generation = 1;
    l->status = status;
    l->engine = vesk::RunningEngine{
        vesk::EngineHandle{tx, status_cell.subscribe(), transfer_cell.subscribe(), progress_cell.subscribe(),
                           std::make_shared<std::atomic<bool>>(false)},
        nullptr, 1};
  }
  vesk::bench::Paired paired;
  for (auto _ : st)
    paired.turn([&] { sup.publish(app); }, [&] { benchmark::DoNotOptimize(status.to_compact_text()); });
  paired.report(st, "Supervisor::publish vs the Status's text alone",
                "  " + std::to_string(g_problems) + " problems, " + std::to_string(g_conflicts) +
                    " conflicts, 50 activity entries");
  // Locals are destroyed in reverse order, so sup outlives the channel and the cells. The handle
  // made from them is dropped here, while they still exist.
  sup.lock()->engine.reset();
}

// Wall-clock time is reported; the odd count gives the median a middle pair.
BENCHMARK(BM_PublishVsStatusText)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

int main(int argc, char** argv) {
  // The sizes have to be set before the run, since big_status reads them when the benchmark
  // starts.
  if (!vesk::bench::initialize(argc, argv, {{"--problems", &g_problems}, {"--conflicts", &g_conflicts}})) return 1;
  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary(
      "One publish (snapshot built, written, handed over) beside the Status's own text; ratio = ours / theirs, "
      "median of pairs run in turns");
  benchmark::Shutdown();
  return 0;
}
