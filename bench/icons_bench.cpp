// One frame of the spinning tray icon (paint, PNG encode, file write) beside cairo drawing the
// same two discs into a 36 x 36 surface and writing it as PNG, as a ratio (ours / cairo; below 1
// is faster), and the share of one core that a minute of spinning takes (25 frames a second).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "icons.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk;

fs::path g_work;

// The phases of successive frames while both discs run half a turn apart.
struct Phases {
  float top = 0, bottom = 0;
  void next() {
    bottom += 0.7692308f * 0.04f;
    top = bottom - 0.5f;
  }
};

void BM_SpinFrame(benchmark::State& state) {
  Phases p;
  auto path = g_work / "ours.png";
  for (auto _ : state) {
    Rgba rgba = icons::paint_spin(p.top, p.bottom);
    std::string png = icons::encode_png(rgba, 36, 36, {0xF2, 0xF2, 0xF2});
    std::ofstream(path, std::ios::binary | std::ios::trunc) << png;
    p.next();
  }
}

void BM_SpinPaintOnly(benchmark::State& state) {
  Phases p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(icons::paint_spin(p.top, p.bottom));
    p.next();
  }
}

void BM_SpinPaintAndEncode(benchmark::State& state) {
  Phases p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        icons::encode_png(icons::paint_spin(p.top, p.bottom), 36, 36, {0xF2, 0xF2, 0xF2}));
    p.next();
  }
}

void cairo_disc(cairo_t* cr, const Disc& d) {
  constexpr double kPixelsPerUnit = 36.0 / 32.0;
  cairo_arc(cr, d.x * kPixelsPerUnit, d.y * kPixelsPerUnit, d.radius * kPixelsPerUnit, 0, 6.283185307179586);
}

// The same frame with cairo: back disc, the gap cut around the front disc, front disc.
void BM_CairoFrame(benchmark::State& state) {
  Phases p;
  auto path = (g_work / "cairo.png").string();
  for (auto _ : state) {
    DiscPose top = icons::top_pose(p.top), bottom = icons::bottom_pose(p.bottom);
    bool top_front = icons::top_in_front(top.depth, bottom.depth);
    const DiscPose& front = top_front ? top : bottom;
    const DiscPose& back = top_front ? bottom : top;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 36, 36);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, back.opacity);
    cairo_disc(cr, back.disc);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_disc(cr, {front.disc.x, front.disc.y, front.disc.radius + 1.3f});
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, front.opacity);
    cairo_disc(cr, front.disc);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    p.next();
  }
}

BENCHMARK(BM_SpinFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpinPaintOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpinPaintAndEncode)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CairoFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  vesk::bench::WorkDir work("icons-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.median_of("BM_SpinFrame"), cairo = reporter.median_of("BM_CairoFrame");
  if (ours > 0 && cairo > 0) {
    std::printf(
        "\nspin frame (paint + PNG + write) vs cairo (draw + PNG + write): %.2fx median, %.2fx min  (%.1f us vs "
        "%.1f us)\n",
        reporter.ratio("BM_SpinFrame", "BM_CairoFrame"), reporter.min_ratio("BM_SpinFrame", "BM_CairoFrame"),
        ours * 1e6, cairo * 1e6);
    // A minute of spinning is 60 s x 25 frames: the frames' time over the minute's.
    std::printf("a minute of spinning takes %.2f%% of one core (%.0f ms of 60 s)\n", ours * 25 * 100,
                ours * 1500 * 1e3);
  }
  benchmark::Shutdown();

  return 0;
}
