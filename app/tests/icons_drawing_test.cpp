// The drawn tray icon: chosen pixels of every kind, the byte layout, the spin frame's still pose
// and its front-or-back rule, the conversion to bytes. The run also writes every kind and a strip
// of spin frames as PNG files for a person to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "icons.hpp"
#include "spin.hpp"

namespace vesk {
namespace {

int alpha_at(const Rgba& rgba, int col, int row) {
  return rgba[static_cast<std::size_t>((row * 36 + col) * 4 + 3)];
}

struct PixelCase {
  IconKind kind;
  const char* what;
  int col, row;
  int alpha;
};

// Disc pixels: (12, 24) inside the bottom disc, (17, 9) inside the top disc. The badge body at
// (22, 27) lies 4 units left of the badge centre, clear of every glyph; (19, 24) is inside the
// bottom disc but within the badge's transparent margin.
const PixelCase kPixels[] = {
    {IconKind::Normal, "bottom disc", 12, 24, 255},
    {IconKind::Normal, "top disc", 17, 9, 255},
    {IconKind::Normal, "corner", 0, 0, 0},
    {IconKind::Normal, "corner", 35, 0, 0},
    {IconKind::Normal, "corner", 0, 35, 0},
    {IconKind::Normal, "corner", 35, 35, 0},
    {IconKind::Normal, "gap", 15, 13, 0},
    {IconKind::Normal, "gap", 16, 13, 0},
    {IconKind::Normal, "gap", 17, 13, 0},
    {IconKind::Normal, "gap", 18, 13, 0},
    {IconKind::Normal, "gap", 19, 13, 0},
    {IconKind::Normal, "gap", 20, 13, 0},
    {IconKind::Normal, "no badge margin", 19, 24, 255},
    {IconKind::Paused, "dimmed bottom disc", 12, 24, 115},
    {IconKind::Paused, "dimmed top disc", 17, 9, 115},
    {IconKind::Paused, "badge between the bars", 27, 27, 255},
    {IconKind::Paused, "left bar", 25, 27, 0},
    {IconKind::Paused, "badge body", 22, 27, 255},
    {IconKind::Paused, "badge margin", 19, 24, 0},
    {IconKind::Paused, "gap", 17, 13, 0},
    {IconKind::Attention, "bottom disc", 12, 24, 255},
    {IconKind::Attention, "top disc", 17, 9, 255},
    {IconKind::Attention, "exclamation bar", 27, 24, 0},
    {IconKind::Attention, "exclamation bar", 27, 27, 0},
    {IconKind::Attention, "badge body", 22, 27, 255},
    {IconKind::Attention, "badge margin", 19, 24, 0},
    {IconKind::Offline, "bottom disc", 12, 24, 255},
    {IconKind::Offline, "top disc", 17, 9, 255},
    {IconKind::Offline, "cross centre", 27, 27, 0},
    {IconKind::Offline, "badge body", 22, 27, 255},
    {IconKind::Offline, "badge margin", 19, 24, 0},
    {IconKind::SignedOut, "dimmed bottom disc", 12, 24, 115},
    {IconKind::SignedOut, "dimmed top disc", 17, 9, 115},
    {IconKind::SignedOut, "cross centre", 27, 27, 0},
    {IconKind::SignedOut, "badge body", 22, 27, 255},
    {IconKind::SignedOut, "badge margin", 19, 24, 0},
    {IconKind::SignedOut, "corner", 35, 35, 0},
};

TEST(IconsDrawing, PixelsOfEveryKind) {
  for (const auto& c : kPixels) {
    Rgba rgba = icons::paint(c.kind, 0);
    EXPECT_EQ(alpha_at(rgba, c.col, c.row), c.alpha)
        << icon_kind_name(c.kind) << " " << c.what << " at column " << c.col << ", row " << c.row;
  }
}

std::vector<Rgba> every_picture() {
  std::vector<Rgba> all;
  for (int k = 0; k <= 5; ++k) all.push_back(icons::paint(static_cast<IconKind>(k), 0));
  for (std::uint64_t phase : {1u, 5u, 7u, 11u}) all.push_back(icons::paint(IconKind::Syncing, phase));
  for (float p : {0.1f, 0.25f, 0.5f, 0.75f, 1.9f, 17.3f}) all.push_back(icons::paint_spin(p - 0.5f, p));
  return all;
}

TEST(IconsDrawing, EveryOutputIsBlackAndSized) {
  for (const Rgba& rgba : every_picture()) {
    ASSERT_EQ(rgba.size(), 5184u);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      ASSERT_EQ(rgba[i], 0) << "pixel " << i / 4;
      ASSERT_EQ(rgba[i + 1], 0) << "pixel " << i / 4;
      ASSERT_EQ(rgba[i + 2], 0) << "pixel " << i / 4;
    }
  }
}

TEST(IconsDrawing, OfflineAndSignedOutDifferOnlyInTheLogo) {
  Rgba offline = icons::paint(IconKind::Offline, 0);
  Rgba signed_out = icons::paint(IconKind::SignedOut, 0);
  // The badge's square and its margin are the same in both.
  for (int row = 17; row < 36; ++row) {
    for (int col = 17; col < 36; ++col) {
      float dx = (static_cast<float>(col) + 0.5f) * Canvas::kUnit - 24.5f;
      float dy = (static_cast<float>(row) + 0.5f) * Canvas::kUnit - 24.5f;
      if (std::hypot(dx, dy) < 7.8f) {
        EXPECT_EQ(alpha_at(offline, col, row), alpha_at(signed_out, col, row)) << col << "," << row;
      }
    }
  }
  EXPECT_NE(offline, signed_out);
}

TEST(IconsDrawing, SpinAtRestIsTheStillLogo) {
  EXPECT_EQ(icons::paint_spin(0, 0), icons::paint(IconKind::Normal, 0));
  // Whole turns are the still pose too.
  EXPECT_EQ(icons::paint_spin(3, 4), icons::paint(IconKind::Normal, 0));
  // The Syncing picture of a phase is the spin frame with the discs half a turn apart.
  EXPECT_EQ(icons::paint(IconKind::Syncing, 6), icons::paint_spin(0, 0.5f));
  EXPECT_EQ(icons::paint(IconKind::Syncing, 0), icons::paint_spin(-0.5f, 0));
  EXPECT_NE(icons::paint(IconKind::Syncing, 3), icons::paint(IconKind::Normal, 0));
}

// What paint_spin must give when the named disc is in front.
Rgba composed(float top_phase, float bottom_phase, bool top_front) {
  DiscPose top = icons::top_pose(top_phase);
  DiscPose bottom = icons::bottom_pose(bottom_phase);
  const DiscPose& front = top_front ? top : bottom;
  const DiscPose& back = top_front ? bottom : top;
  Canvas canvas;
  icons::fill_disc(canvas, back.disc, back.opacity);
  icons::cut_disc(canvas, front.disc.x, front.disc.y, front.disc.radius + 1.3f);
  icons::fill_disc(canvas, front.disc, front.opacity);
  return icons::to_rgba(std::move(canvas));
}

TEST(IconsDrawing, TopDiscInFrontOnlyWhenMoreThanTheMarginNearer) {
  // With the bottom disc at the back, this top phase puts the top disc exactly 0.08 nearer.
  const float bottom_phase = 0.5f;
  const float exact = 0.36613974f;
  ASSERT_EQ(icons::top_pose(exact).depth - icons::bottom_pose(bottom_phase).depth, 0.08f);
  ASSERT_NE(composed(exact, bottom_phase, true), composed(exact, bottom_phase, false));
  EXPECT_EQ(icons::paint_spin(exact, bottom_phase), composed(exact, bottom_phase, false));

  // One step nearer and the top disc comes to the front.
  const float nearer = std::nextafter(exact, 0.0f);
  ASSERT_GT(icons::top_pose(nearer).depth - icons::bottom_pose(bottom_phase).depth, 0.08f);
  EXPECT_EQ(icons::paint_spin(nearer, bottom_phase), composed(nearer, bottom_phase, true));
}

TEST(IconsDrawing, BackHalfOfTheOrbitIsSmallerAndDimmed) {
  DiscPose front = icons::bottom_pose(0);
  DiscPose back = icons::bottom_pose(0.5f);
  EXPECT_FLOAT_EQ(front.disc.radius, 9.3f);
  EXPECT_FLOAT_EQ(back.disc.radius, 9.3f * 0.8032787f);
  EXPECT_FLOAT_EQ(back.opacity, 0.68f);
  EXPECT_EQ(front.opacity, 1.0f);
  EXPECT_EQ(icons::bottom_pose(0.25f).opacity, 1.0f);  // depth not below zero
}

TEST(IconsDrawing, ConversionRoundsAndUnpremultiplies) {
  struct Case {
    std::array<float, 4> pixel;
    std::array<int, 4> bytes;
  };
  const Case cases[] = {
      {{0, 0, 0, 1}, {0, 0, 0, 255}},         {{0, 0, 0, 0.45f}, {0, 0, 0, 115}},
      {{0, 0, 0, 0.5f}, {0, 0, 0, 128}},      {{0.25f, 0.5f, 0.1f, 0.5f}, {128, 255, 51, 128}},
      {{0.9f, 0, 0, 0.5f}, {255, 0, 0, 128}},  // a channel above alpha is clamped
      {{0.3f, 0.3f, 0.3f, 0}, {0, 0, 0, 0}},   // no alpha: no colour
      {{0, 0, 0, 1.7f}, {0, 0, 0, 255}},      {{0, 0, 0, -0.2f}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Canvas canvas;
    canvas.pixels[0] = c.pixel;
    Rgba rgba = icons::to_rgba(std::move(canvas));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(rgba[static_cast<std::size_t>(i)], c.bytes[static_cast<std::size_t>(i)])
          << "pixel " << c.pixel[0] << "," << c.pixel[1] << "," << c.pixel[2] << "," << c.pixel[3] << " byte "
          << i;
  }
}

TEST(IconsDrawing, CompositingCoversByHitsAndErases) {
  // A disc that covers the whole canvas: every pixel has all 16 hits.
  Canvas canvas;
  icons::fill_disc(canvas, {16, 16, 40}, 0.5f);
  icons::fill_disc(canvas, {16, 16, 40}, 0.5f);
  EXPECT_FLOAT_EQ(canvas.pixels[0][3], 0.75f);
  icons::cut_disc(canvas, 16, 16, 40);
  EXPECT_EQ(canvas.pixels[0][3], 0.0f);

  // A disc through the middle of a pixel's sub-samples covers a part of it.
  Canvas half;
  // Column 0's sub-samples lie at x = 0.111, 0.333, 0.556, 0.778 units; a disc reaching to 0.45
  // from far left holds two of the four columns of points.
  icons::fill_disc(half, {-1000, 0.4f, 1000.45f}, 1.0f);
  EXPECT_FLOAT_EQ(half.pixels[0][3], 0.5f);

  // Discs far off the canvas, or of no size, leave it as it was.
  Canvas far;
  icons::fill_disc(far, {1e30f, -1e30f, 5}, 1.0f);
  icons::fill_disc(far, {16, 16, -3}, 1.0f);
  icons::fill_disc(far, {std::nanf(""), 16, 3}, 1.0f);
  icons::cut_disc(far, -1e30f, 16, 1e10f);
  for (const auto& px : far.pixels) ASSERT_EQ(px[3], 0.0f);
}

TEST(IconsDrawing, PngHoldsTheColourAndAlpha) {
  std::string png = icons::encode_png(icons::paint(IconKind::Paused, 0), 36, 36, {255, 255, 255});
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_TRUE(icons::encode_png(Rgba(10), 36, 36, {0, 0, 0}).empty());
}

// Writes the pictures a person can look at: each kind, four times enlarged, and a strip of the
// frames of one spin (start, a few turns, stop, rest).
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

Rgba enlarge(const Rgba& rgba, int side, int times) {
  Rgba out(rgba.size() * static_cast<std::size_t>(times * times));
  int big = side * times;
  for (int row = 0; row < big; ++row)
    for (int col = 0; col < big; ++col)
      for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>((row * big + col) * 4 + i)] =
            rgba[static_cast<std::size_t>(((row / times) * side + col / times) * 4 + i)];
  return out;
}

TEST(IconsDrawing, WritesPicturesForAPerson) {
  std::filesystem::path dir = VESK_PICTURES_DIR;
  std::filesystem::create_directories(dir);
  for (int k = 0; k <= 5; ++k) {
    auto kind = static_cast<IconKind>(k);
    std::string png = icons::encode_png(enlarge(icons::paint(kind, 0), 36, 4), 144, 144, {0, 0, 0});
    ASSERT_FALSE(png.empty());
    write_file(dir / ("icon-" + std::string(icon_kind_name(kind)) + ".png"), png);
  }

  Spin spin;
  spin.start();
  std::vector<Rgba> frames;
  for (int tick = 0; tick < 400; ++tick) {
    if (tick == 60) spin.stop();
    if (!spin.advance(Spin::kStep)) break;
    if (tick % 4 == 0) frames.push_back(icons::paint_spin(spin.top.phase, spin.bottom.phase));
  }
  ASSERT_FALSE(frames.empty());
  int per_row = 12;
  int rows = (static_cast<int>(frames.size()) + per_row - 1) / per_row;
  int width = per_row * 36, height = rows * 36;
  Rgba strip(static_cast<std::size_t>(width * height * 4));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    int x0 = static_cast<int>(f) % per_row * 36, y0 = static_cast<int>(f) / per_row * 36;
    for (int row = 0; row < 36; ++row)
      for (int col = 0; col < 36; ++col)
        for (int i = 0; i < 4; ++i)
          strip[static_cast<std::size_t>(((y0 + row) * width + x0 + col) * 4 + i)] =
              frames[f][static_cast<std::size_t>((row * 36 + col) * 4 + i)];
  }
  std::string png = icons::encode_png(strip, width, height, {0, 0, 0});
  ASSERT_FALSE(png.empty());
  write_file(dir / "spin-strip.png", png);
  std::cout << "pictures in " << dir.string() << "\n";
}

}  // namespace
}  // namespace vesk
