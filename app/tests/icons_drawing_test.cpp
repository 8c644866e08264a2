// The drawn tray icon: chosen pixels of every kind, the byte layout, the spin frame's still pose
// and its front-or-back rule, the conversion to bytes. The run also writes every kind and a strip
// of spin frames as PNG files for a person to look at.
#include <gtest/gtest.h>

#include <array>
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

// The tray's picture (light, with its thin dark edge) over a light and a dark panel: chosen pixels
// stand out from each panel, so every kind reads on both.
enum class Panel { Light, Dark };
enum class Seen { Dark, Light, PanelItself };

struct PanelCase {
  IconKind kind;
  const char* what;
  int col, row;
  Panel panel;
  Seen want;
};

// What a pixel of the picture looks like over the panel: its grey level from 0 to 1.
float over_panel(const Rgba& picture, int col, int row, Panel panel) {
  const std::array<float, 3> back = panel == Panel::Light ? std::array<float, 3>{0xF6, 0xF5, 0xF4}
                                                            : std::array<float, 3>{0x30, 0x30, 0x30};
  const auto* px = &picture[static_cast<std::size_t>((row * 36 + col) * 4)];
  const float a = px[3] / 255.0f;
  float sum = 0;
  for (int c = 0; c < 3; ++c) sum += px[c] * a + back[static_cast<std::size_t>(c)] * (1 - a);
  return sum / 3 / 255;
}

TEST(IconsDrawing, TheTrayPictureReadsOnLightAndDarkPanels) {
  const std::array<std::uint8_t, 3> light = {0xF2, 0xF2, 0xF2}, edge = {0x1E, 0x1E, 0x1E};
  const PanelCase cases[] = {
      {IconKind::Normal, "top disc's left edge", 8, 6, Panel::Light, Seen::Dark},
      {IconKind::Normal, "the gap between the discs", 15, 13, Panel::Light, Seen::Dark},
      {IconKind::Normal, "inside the top disc", 17, 9, Panel::Dark, Seen::Light},
      {IconKind::Normal, "inside the bottom disc", 12, 24, Panel::Dark, Seen::Light},
      {IconKind::Normal, "far from every shape", 0, 30, Panel::Light, Seen::PanelItself},
      {IconKind::Normal, "far from every shape", 0, 30, Panel::Dark, Seen::PanelItself},
      {IconKind::Paused, "badge's top edge", 24, 19, Panel::Light, Seen::Dark},
      {IconKind::Paused, "left bar's edge", 24, 27, Panel::Light, Seen::Dark},
      {IconKind::Paused, "badge between the bars", 27, 27, Panel::Dark, Seen::Light},
      {IconKind::Attention, "the bar's edge", 26, 24, Panel::Light, Seen::Dark},
      {IconKind::Attention, "badge beside the bar", 22, 24, Panel::Dark, Seen::Light},
      {IconKind::Offline, "a stroke's edge", 24, 24, Panel::Light, Seen::Dark},
      {IconKind::Offline, "badge between the strokes", 27, 24, Panel::Dark, Seen::Light},
      {IconKind::SignedOut, "a stroke's edge", 24, 24, Panel::Light, Seen::Dark},
      {IconKind::SignedOut, "badge beside the cross", 21, 24, Panel::Dark, Seen::Light},
  };
  for (const auto& c : cases) {
    const Rgba picture = icons::edged(icons::paint(c.kind, 0), light, edge);
    ASSERT_EQ(picture.size(), kRgbaBytes);
    const float grey = over_panel(picture, c.col, c.row, c.panel);
    const float panel = over_panel(Rgba(kRgbaBytes, 0), 0, 0, c.panel);
    const std::string where = std::string(icon_kind_name(c.kind)) + ": " + c.what + " on the " +
                              (c.panel == Panel::Light ? "light" : "dark") + " panel, grey " + std::to_string(grey);
    switch (c.want) {
      case Seen::Dark: EXPECT_LT(grey, 0.4f) << where; break;
      case Seen::Light: EXPECT_GT(grey, 0.8f) << where; break;
      case Seen::PanelItself: EXPECT_NEAR(grey, panel, 1.0f / 255) << where; break;
    }
  }
  EXPECT_TRUE(icons::edged(Rgba(10), light, edge).empty());
}

// The application's icon (menus, the window, the package) at any size: a blue rounded square, two
// light-blue discs, transparent corners.
TEST(IconsDrawing, TheApplicationIcon) {
  struct Case {
    int size;
    const char* what;
    float x, y;  // design units of the 32-unit square
    std::array<int, 4> rgba;
  };
  const std::array<int, 4> blue = {0x00, 0x77, 0xCC, 255}, pale = {0xCF, 0xE8, 0xFF, 255}, none = {0, 0, 0, 0};
  const Case cases[] = {
      {32, "the corner", 0.5f, 0.5f, none},        {32, "the square's edge", 3.5f, 16.5f, blue},
      {32, "the top disc", 16.5f, 11.5f, pale},    {32, "the gap between the discs", 16.5f, 5.5f, blue},
      {32, "the bottom disc", 16.5f, 22.5f, pale}, {256, "the corner", 0.06f, 0.06f, none},
      {256, "the top disc", 16, 11.5f, pale},      {256, "the bottom disc", 16, 24, pale},
      {16, "the square's edge", 1, 16, blue},
  };
  for (const auto& c : cases) {
    const Rgba icon = icons::app_icon(c.size);
    ASSERT_EQ(icon.size(), static_cast<std::size_t>(c.size * c.size * 4));
    const int col = static_cast<int>(c.x / 32 * static_cast<float>(c.size));
    const int row = static_cast<int>(c.y / 32 * static_cast<float>(c.size));
    const auto* px = &icon[static_cast<std::size_t>((row * c.size + col) * 4)];
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), c.rgba) << c.size << ": " << c.what;
  }
  EXPECT_TRUE(icons::app_icon(0).empty());
  EXPECT_TRUE(icons::app_icon(1025).empty());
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
