// Planning a pair of 1,000,000 items of which 1% changed: move planning, content planning, and
// the peak memory of the planning itself (what it adds to the process above its input). With
// the inputs in rel order (as the state store and the server listing give them) and shuffled.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "planner.hpp"

namespace {

using namespace vesk;

constexpr std::size_t kFolders = 10'000;
constexpr std::size_t kFilesPerFolder = 99;  // with the folders: 1,000,000 items

std::string hex(std::uint64_t v, std::size_t digits) {
  static const char* d = "0123456789abcdef";
  std::string s(digits, '0');
  for (std::size_t i = digits; i-- > 0; v >>= 4) s[i] = d[v & 15];
  return s;
}

std::string content_hash(std::uint64_t v) { return hex(v * 0x9E3779B97F4A7C15ull, 16) + std::string(48, 'a'); }

using vesk::bench::peak_rss_kib;

struct Pair {
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;
  std::size_t changes = 0;
};

// A synced pair of folders "Projects/pNNNN" holding files, then 1% of the items changed on one
// side or the other: edits, deletions, new files and renames.
Pair make_pair() {
  Pair p;
  std::size_t n = kFolders * (kFilesPerFolder + 1);
  p.base.reserve(n);
  p.local.reserve(n + n / 100);
  p.remote.reserve(n + n / 100);
  std::uint64_t next = 1;
  for (std::size_t f = 0; f < kFolders; ++f) {
    std::string folder = "Projects/p" + std::to_string(10000 + f);
    std::string id = hex(next++, 16);
    std::string fid = "i803:" + hex(next++, 8);
    BaseItem b;
    b.rel = folder;
    b.kind = ItemKind::Dir;
    b.item_id = id;
    b.etag = hex(next++, 12);
    b.file_id = fid;
    p.base.push_back(b);
    LocalItem l;
    l.rel = folder;
    l.file_id = fid;
    l.is_dir = true;
    p.local.push_back(l);
    RemoteItem r;
    r.id = id;
    r.rel = folder;
    r.etag = b.etag;
    r.is_dir = true;
    p.remote.push_back(r);
    for (std::size_t i = 0; i < kFilesPerFolder; ++i) {
      std::string rel = folder + "/report-" + std::to_string(i) + ".txt";
      BaseItem fb;
      fb.rel = rel;
      fb.kind = ItemKind::File;
      fb.item_id = hex(next++, 16);
      fb.etag = hex(next++, 12);
      fb.hash = content_hash(next++);
      fb.size = static_cast<std::int64_t>(1000 + i);
      fb.mtime = 1'700'000'000'000 + static_cast<std::int64_t>(next);
      fb.file_id = "i803:" + hex(next++, 8);
      p.base.push_back(fb);
      LocalItem fl;
      fl.rel = rel;
      fl.file_id = fb.file_id;
      fl.size = static_cast<std::uint64_t>(fb.size);
      fl.mtime = fb.mtime;
      p.local.push_back(fl);
      RemoteItem fr;
      fr.id = fb.item_id;
      fr.rel = rel;
      fr.etag = fb.etag;
      fr.hash = fb.hash;
      fr.size = static_cast<std::uint64_t>(fb.size);
      fr.mtime = fb.mtime;
      p.remote.push_back(fr);
    }
  }
  // 1% of the items change, spread over the whole tree.
  std::mt19937_64 rng(42);
  std::vector<std::size_t> local_gone, remote_gone;
  std::size_t target = n / 100;
  for (std::size_t c = 0; c < target; ++c) {
    std::size_t i = rng() % n;
    if (p.base[i].kind == ItemKind::Dir) continue;
    ++p.changes;
    switch (c % 8) {
      case 0:  // edited here
        p.local[i].mtime += 5000;
        p.local[i].size += 10;
        p.local[i].hash = content_hash(next++);
        break;
      case 1:  // edited on the server
        p.remote[i].etag = hex(next++, 12);
        p.remote[i].hash = content_hash(next++);
        break;
      case 2:  // deleted here
        local_gone.push_back(i);
        break;
      case 3:  // deleted on the server
        remote_gone.push_back(i);
        break;
      case 4:  // renamed here
        p.local[i].rel += ".renamed";
        break;
      case 5:  // renamed on the server
        p.remote[i].rel += ".moved";
        break;
      case 6: {  // new here
        LocalItem l;
        l.rel = p.local[i].rel + ".new";
        l.file_id = "i803:" + hex(next++, 8);
        l.hash = content_hash(next++);
        l.size = 5;
        l.mtime = 1'800'000'000'000;
        p.local.push_back(l);
        break;
      }
      default: {  // new on the server
        RemoteItem r;
        r.id = hex(next++, 16);
        r.rel = p.remote[i].rel + ".server";
        r.etag = hex(next++, 12);
        r.hash = content_hash(next++);
        r.size = 7;
        p.remote.push_back(r);
        break;
      }
    }
  }
  auto drop = [](auto& v, const std::vector<std::size_t>& idx) {
    std::vector<bool> gone(v.size(), false);
    for (std::size_t i : idx) gone[i] = true;
    std::size_t pos = 0;
    std::erase_if(v, [&](const auto&) { return gone[pos++]; });
  };
  drop(p.local, local_gone);
  drop(p.remote, remote_gone);
  return p;
}

// The state store and the server listing usually come in rel order; a scan may not.
enum class Order { Sorted, Shuffled };

template <class T>
void arrange(std::vector<T>& v, Order order, std::mt19937_64& rng) {
  if (order == Order::Sorted)
    std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.rel < b.rel; });
  else
    std::shuffle(v.begin(), v.end(), rng);
}

const Pair& pair(Order order) {
  static std::unique_ptr<Pair> made[2];
  auto& slot = made[static_cast<int>(order)];
  if (!slot) {
    long before = peak_rss_kib();
    slot = std::make_unique<Pair>(make_pair());
    std::mt19937_64 rng(7);
    arrange(slot->base, order, rng);
    arrange(slot->local, order, rng);
    arrange(slot->remote, order, rng);
    std::fprintf(stderr,
                 "input (%s): %zu synced rows, %zu local items, %zu server items, %zu changes; peak RSS %ld MiB "
                 "(%ld MiB before building it)\n",
                 order == Order::Sorted ? "in rel order" : "shuffled", slot->base.size(), slot->local.size(),
                 slot->remote.size(), slot->changes, peak_rss_kib() / 1024, before / 1024);
  }
  return *slot;
}

PlanInput input_of(const Pair& p) {
  PlanInput in;
  in.base = p.base;
  in.local = p.local;
  in.remote = p.remote;
  in.delete_limit = std::max<std::uint64_t>(p.base.size() / 2, 20);
  return in;
}

// Runs `plan` once more outside the timed loop and reports the memory it adds at its peak.
template <class Plan>
void report_memory(benchmark::State& state, Plan&& plan) {
  long added = vesk::bench::added_peak_kib(plan);
  if (added < 0) return;
  state.counters["planning_peak_MiB"] = static_cast<double>(added) / 1024.0;
  state.counters["process_peak_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

Order order_of(const benchmark::State& state) { return state.range(0) == 0 ? Order::Sorted : Order::Shuffled; }

// One planning on its own, building its own index: plan_moves or plan_content.
template <std::vector<Action> (*Plan)(const PlanInput&)>
void BM_PlanAlone(benchmark::State& state) {
  const Pair& p = pair(order_of(state));
  std::size_t actions = 0;
  for (auto _ : state) {
    auto plan = Plan(input_of(p));
    actions = plan.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["actions"] = static_cast<double>(actions);
  report_memory(state, [&] { benchmark::DoNotOptimize(Plan(input_of(p))); });
}

void BM_PlanMoves(benchmark::State& state) { BM_PlanAlone<planner::plan_moves>(state); }
void BM_PlanContent(benchmark::State& state) { BM_PlanAlone<planner::plan_content>(state); }

// A 32-bit digest of the actions' descriptions, to see that a change to the planner and the
// order of its input leave the plan as it was.
std::uint32_t digest(const std::vector<Action>& actions, std::uint32_t h = 2166136261u) {
  std::ostringstream out;
  for (const Action& a : actions) out << a << '\n';
  for (unsigned char c : out.str()) h = (h ^ c) * 16777619u;
  return h;
}

// One pass's planning: the last move planning (moves are not carried out in between) and the
// content planning, sharing one index of the input as the engine does; the digest of both.
std::uint32_t pass(const Pair& p) {
  PlanInput in = input_of(p);
  planner::PlanIndex index(in);
  auto moves = planner::plan_moves(in, index);
  auto plan = planner::plan_content(in, index);
  benchmark::DoNotOptimize(moves);
  benchmark::DoNotOptimize(plan);
  return digest(plan, digest(moves));
}

void BM_PlanPass(benchmark::State& state) {
  const Pair& p = pair(order_of(state));
  for (auto _ : state) pass(p);
  std::uint32_t d = 0;
  report_memory(state, [&] { d = pass(p); });
  std::fprintf(stderr, "plan digest (%s): %08x\n", state.range(0) == 0 ? "in rel order" : "shuffled", d);
}

// The shared index alone: the three inputs merged by rel.
void BM_PlanIndex(benchmark::State& state) {
  const Pair& p = pair(order_of(state));
  for (auto _ : state) {
    planner::PlanIndex index(input_of(p));
    benchmark::DoNotOptimize(index);
  }
  report_memory(state, [&] {
    planner::PlanIndex index(input_of(p));
    benchmark::DoNotOptimize(index);
  });
}

// Argument 0: inputs in rel order; 1: shuffled. Run one filter at a time for a clean peak.
BENCHMARK(BM_PlanPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanMoves)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanContent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
