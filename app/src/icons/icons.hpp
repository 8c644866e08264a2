// The tray icon, drawn in code: two discs (a small one above a large one) with a thin transparent
// gap, a round badge with a knocked-out glyph for the states that need one, and the frames of the
// spinning logo. Everything is computed in single precision on a 36 x 36 canvas sampled 16 times
// per pixel, so the bytes are the same on every machine.
//
// Pure computation: no shared state, no platform calls, callable from any thread. Every picture is
// 5,184 RGBA bytes (rows top to bottom, non-premultiplied); shapes are black, so only the alpha
// bytes vary. The tray chooses the colour the panel shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What the tray icon shows, one byte.
enum class IconKind : std::uint8_t {
  Normal = 0,
  Syncing = 1,
  Paused = 2,
  Attention = 3,
  Offline = 4,
  SignedOut = 5
};

std::string_view icon_kind_name(IconKind kind);

enum class BadgeGlyph { Pause, Exclamation, Cross };

// Design units are a square of 32, x to the right, y downward; the picture is 36 pixels a side.
struct Canvas {
  static constexpr int kSize = 36;
  static constexpr float kUnit = 0.8888889f;  // design units per pixel

  // Premultiplied red, green, blue, alpha, row-major from the top-left; all zero when made.
  std::vector<std::array<float, 4>> pixels = std::vector<std::array<float, 4>>(kSize * kSize);
  int size = kSize;
  float unit = kUnit;
};

struct Disc {
  float x = 0;
  float y = 0;
  float radius = 0;
};

// 36 x 36 x 4 bytes.
using Rgba = std::vector<std::uint8_t>;
inline constexpr std::size_t kRgbaBytes = 36 * 36 * 4;

// Where one disc of a spin frame stands.
struct DiscPose {
  Disc disc;
  float depth = 0;    // towards the viewer when positive
  float opacity = 1;  // dimmed on the back half of the orbit
};

namespace icons {

// Composites a black disc with the given opacity over the canvas.
void fill_disc(Canvas& canvas, const Disc& disc, float opacity);
// Erases a disc from the canvas, in proportion to each pixel's coverage.
void cut_disc(Canvas& canvas, float x, float y, float radius);
// Erases the glyph from the badge centred at (24.5, 24.5).
void knock_out(Canvas& canvas, BadgeGlyph glyph);
// The canvas as bytes, un-premultiplied and rounded.
Rgba to_rgba(Canvas canvas);

// The picture of a kind; phase matters only for Syncing, where it selects a spin frame.
Rgba paint(IconKind kind, std::uint64_t phase);
// One frame of the spinning logo; each phase is a disc's position on its orbit in turns (whole
// turns: where the still logo has it).
Rgba paint_spin(float top_phase, float bottom_phase);

// The two discs of a spin frame.
DiscPose top_pose(float phase);
DiscPose bottom_pose(float phase);
// The top disc is drawn in front only when it is more than 0.08 nearer than the bottom one.
bool top_in_front(float top_depth, float bottom_depth);

// RGBA bytes of width x height pixels as a PNG file's bytes, every colour byte replaced by the
// colour given (alpha kept); empty when the encoder fails.
std::string encode_png(const Rgba& rgba, int width, int height, std::array<std::uint8_t, 3> colour);
// The same without the colour: the bytes as they are.
std::string encode_png(const Rgba& rgba, int width, int height);

// The application's own icon (menus, the window, the package), size x size pixels of straight RGBA:
// a blue square with rounded corners bearing two stacked light-blue discs, drawn on a 32-unit
// design square sampled 16 times per pixel. Empty for a size outside 1 to 1024.
Rgba app_icon(int size);

// A 36 x 36 picture in `colour` with a thin `edge` around every shape (and inside every knocked-out
// glyph), so that a light picture still reads on a light panel and a dark one on a dark panel: the
// edge is the shape widened by one pixel, drawn under it.
Rgba edged(const Rgba& picture, std::array<std::uint8_t, 3> colour, std::array<std::uint8_t, 3> edge);

}  // namespace icons
}  // namespace vesk
