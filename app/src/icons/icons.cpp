#include "icons.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

constexpr std::array<float, 4> kSubOffsets = {0.125f, 0.375f, 0.625f, 0.875f};

constexpr Disc kTopDisc = {15.4f, 8.5f, 7.5f};
constexpr Disc kBottomDisc = {16.0f, 21.7f, 9.3f};
constexpr float kGap = 1.3f;
constexpr float kBadgeX = 24.5f;
constexpr float kBadgeY = 24.5f;
constexpr float kBadgeClearance = 8.4f;
constexpr float kBadgeRadius = 7.0f;
constexpr float kDimmed = 0.45f;

// How many of the pixel's 16 sub-samples satisfy inside(x, y), x and y in design units.
template <class Inside>
int hits(const Canvas& canvas, int col, int row, Inside inside) {
  int n = 0;
  for (float b : kSubOffsets) {
    float y = (static_cast<float>(row) + b) * canvas.unit;
    for (float a : kSubOffsets) {
      float x = (static_cast<float>(col) + a) * canvas.unit;
      if (inside(x, y)) ++n;
    }
  }
  return n;
}

auto in_disc(float cx, float cy, float radius) {
  return [=](float x, float y) { return std::hypot(x - cx, y - cy) <= radius; };
}

// The pixels that can hold a sub-sample within the square around (x, y) of half-side reach; every
// other pixel has no hit, so leaving it out changes nothing.
struct Span {
  int first_col, last_col, first_row, last_row;
};

Span span_of(const Canvas& canvas, float x, float y, float reach) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(reach))
    return {0, canvas.size, 0, canvas.size};
  // Clamped as floats first: a far-off shape must not overflow the conversion.
  auto index = [&](float v) {
    return static_cast<int>(std::clamp(v / canvas.unit, -2.0f, canvas.size + 2.0f));
  };
  auto lo = [&](float v) { return std::clamp(index(std::floor(v - reach)) - 1, 0, canvas.size); };
  auto hi = [&](float v) { return std::clamp(index(std::ceil(v + reach)) + 2, 0, canvas.size); };
  return {lo(x), hi(x), lo(y), hi(y)};
}

float clamp01(float v) {
  return std::min(1.0f, std::max(0.0f, v));
}

// Rounds halves away from zero and keeps the result a byte.
std::uint8_t to_byte(float v) {
  float r = std::round(255.0f * clamp01(v));
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

bool in_glyph(BadgeGlyph glyph, float x, float y) {
  float dx = x - kBadgeX;
  float dy = y - kBadgeY;
  switch (glyph) {
    case BadgeGlyph::Pause:
      return std::abs(dy) <= 3.6f && (std::abs(dx + 2.0f) <= 1.1f || std::abs(dx - 2.0f) <= 1.1f);
    case BadgeGlyph::Exclamation:
      return (std::abs(dx) <= 1.15f && -4.4f <= dy && dy <= 1.0f) || std::hypot(dx, dy - 3.2f) <= 1.25f;
    case BadgeGlyph::Cross: {
      float u = 0.70710677f * dx;
      float v = 0.70710677f * dy;
      return std::abs(dx) <= 3.4f && std::abs(dy) <= 3.4f &&
             (std::abs(u + v) <= 1.1f || std::abs(u - v) <= 1.1f);
    }
  }
  return false;
}

DiscPose pose(float phase, Disc still, float drop) {
  float theta = 6.2831855f * phase;
  float s = std::sin(theta);
  float c = std::cos(theta);
  float depth = 0.24f * c;
  float k = 1.96f / (2.2f - depth);
  DiscPose p;
  p.disc.radius = still.radius * k;
  p.disc.x = still.x + 7.2f * s * k;
  p.disc.y = 16.0f + drop * k;
  p.depth = depth;
  p.opacity = depth < 0 ? 1.0f + 0.32f * c : 1.0f;
  return p;
}

}  // namespace

std::string_view icon_kind_name(IconKind kind) {
  switch (kind) {
    case IconKind::Normal:
      return "normal";
    case IconKind::Syncing:
      return "syncing";
    case IconKind::Paused:
      return "paused";
    case IconKind::Attention:
      return "attention";
    case IconKind::Offline:
      return "offline";
    case IconKind::SignedOut:
      return "signed-out";
  }
  return "unknown";
}

namespace icons {

void fill_disc(Canvas& canvas, const Disc& disc, float opacity) {
  auto inside = in_disc(disc.x, disc.y, disc.radius);
  Span span = span_of(canvas, disc.x, disc.y, std::abs(disc.radius));
  for (int row = span.first_row; row < span.last_row; ++row)
    for (int col = span.first_col; col < span.last_col; ++col) {
      int h = hits(canvas, col, row, inside);
      if (h == 0) continue;
      float a = clamp01(static_cast<float>(h) / 16.0f * opacity);
      auto& px = canvas.pixels[static_cast<std::size_t>(row * canvas.size + col)];
      for (float& ch : px) ch *= 1.0f - a;
      px[3] += a;
    }
}

void cut_disc(Canvas& canvas, float x, float y, float radius) {
  auto inside = in_disc(x, y, radius);
  Span span = span_of(canvas, x, y, std::abs(radius));
  for (int row = span.first_row; row < span.last_row; ++row)
    for (int col = span.first_col; col < span.last_col; ++col) {
      float keep = 1.0f - static_cast<float>(hits(canvas, col, row, inside)) / 16.0f;
      for (float& ch : canvas.pixels[static_cast<std::size_t>(row * canvas.size + col)]) ch *= keep;
    }
}

void knock_out(Canvas& canvas, BadgeGlyph glyph) {
  auto inside = [glyph](float x, float y) { return in_glyph(glyph, x, y); };
  Span span = span_of(canvas, kBadgeX, kBadgeY, 5.0f);  // every glyph lies within 4.5 of the centre
  for (int row = span.first_row; row < span.last_row; ++row)
    for (int col = span.first_col; col < span.last_col; ++col) {
      float keep = 1.0f - static_cast<float>(hits(canvas, col, row, inside)) / 16.0f;
      for (float& ch : canvas.pixels[static_cast<std::size_t>(row * canvas.size + col)]) ch *= keep;
    }
}

Rgba to_rgba(Canvas canvas) {
  Rgba out;
  out.reserve(canvas.pixels.size() * 4);
  for (const auto& px : canvas.pixels) {
    float alpha = px[3];
    for (int i = 0; i < 3; ++i)
      out.push_back(alpha > 0 ? to_byte(px[static_cast<std::size_t>(i)] / alpha) : 0);
    out.push_back(to_byte(alpha));
  }
  return out;
}

Rgba paint(IconKind kind, std::uint64_t phase) {
  if (kind == IconKind::Syncing) {
    float f = static_cast<float>(phase) / 12.0f;
    return paint_spin(f - 0.5f, f);
  }
  Canvas canvas;
  float opacity = (kind == IconKind::Paused || kind == IconKind::SignedOut) ? kDimmed : 1.0f;
  fill_disc(canvas, kTopDisc, opacity);
  cut_disc(canvas, kBottomDisc.x, kBottomDisc.y, kBottomDisc.radius + kGap);
  fill_disc(canvas, kBottomDisc, opacity);
  if (kind != IconKind::Normal) {
    cut_disc(canvas, kBadgeX, kBadgeY, kBadgeClearance);
    fill_disc(canvas, {kBadgeX, kBadgeY, kBadgeRadius}, 1.0f);
    BadgeGlyph glyph = kind == IconKind::Paused      ? BadgeGlyph::Pause
                       : kind == IconKind::Attention ? BadgeGlyph::Exclamation
                                                     : BadgeGlyph::Cross;
    knock_out(canvas, glyph);
  }
  return to_rgba(std::move(canvas));
}

// The top disc stands on the line y = 16; the bottom disc's centre hangs 21.7 - 16 below it.
DiscPose top_pose(float phase) {
  return pose(phase, kTopDisc, -kTopDisc.radius);
}
DiscPose bottom_pose(float phase) {
  return pose(phase, kBottomDisc, kBottomDisc.y - 16.0f);
}

bool top_in_front(float top_depth, float bottom_depth) {
  return top_depth - bottom_depth > 0.08f;
}

Rgba paint_spin(float top_phase, float bottom_phase) {
  DiscPose top = top_pose(top_phase);
  DiscPose bottom = bottom_pose(bottom_phase);
  bool top_front = top_in_front(top.depth, bottom.depth);
  const DiscPose& front = top_front ? top : bottom;
  const DiscPose& back = top_front ? bottom : top;
  Canvas canvas;
  fill_disc(canvas, back.disc, back.opacity);
  cut_disc(canvas, front.disc.x, front.disc.y, front.disc.radius + kGap);
  fill_disc(canvas, front.disc, front.opacity);
  return to_rgba(std::move(canvas));
}

std::string encode_png(const Rgba& rgba, int width, int height, std::array<std::uint8_t, 3> colour) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return {};
  Rgba tinted = rgba;
  for (std::size_t i = 0; i + 3 < tinted.size(); i += 4)
    std::copy(colour.begin(), colour.end(), tinted.begin() + static_cast<std::ptrdiff_t>(i));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, tinted.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, tinted.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace icons
}  // namespace vesk
