/*
 * Draws the application's icons by testing each pixel's sub-samples against simple shapes, and
 * encodes the pictures as PNG through libpng. The tray pictures are built on a float canvas with
 * premultiplied alpha: paint or paint_spin fills and cuts discs in a fixed order, then to_rgba
 * turns the canvas into straight 8-bit RGBA. These pictures are black shapes whose form lies in
 * the alpha, so edged and the tinting encode_png can give them a colour afterwards. app_icon goes
 * its own way and samples a coloured design directly at the size asked for.
 */
#include "icons.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vesk {
namespace {

// The centres of four equal parts of a pixel's side. Used both ways they give 16 samples, so
// coverage moves in steps of 1/16.
constexpr std::array<float, 4> kSubOffsets = {0.125f, 0.375f, 0.625f, 0.875f};

// The top disc spans y 1 to 16 and the bottom one 12.4 to 31, so they overlap; the cut of kGap
// around the front disc keeps them apart to the eye.
constexpr Disc kTopDisc = {15.4f, 8.5f, 7.5f};
constexpr Disc kBottomDisc = {16.0f, 21.7f, 9.3f};
constexpr float kGap = 1.3f;
constexpr float kBadgeX = 24.5f;
constexpr float kBadgeY = 24.5f;
// Wider than the badge by 8.4 - 7 = 1.4 units, which leaves a clear ring between badge and discs.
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

// The rim counts as inside. A negative or NaN radius gives no hits.
auto in_disc(float cx, float cy, float radius) {
  return [=](float x, float y) { return std::hypot(x - cx, y - cy) <= radius; };
}

// The pixels that can hold a sub-sample within the square around (x, y) of half-side reach; every
// other pixel has no hit, so leaving it out changes nothing.
struct Span {
  int first_col, last_col, first_row, last_row;
};

// The last_ bounds are exclusive. With size 32 and unit 1, x = 24.5 and reach 5 give columns 18 to
// 31: floor(19.5) - 1 = 18, and ceil(29.5) + 2 = 32.
Span span_of(const Canvas& canvas, float x, float y, float reach) {
  // An infinite radius can cover every pixel, so the whole canvas is scanned. NaN must not reach
  // the conversion to int below, which would be undefined.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(reach))
    return {0, canvas.size, 0, canvas.size};
  // Clamped as floats first: a far-off shape must not overflow the conversion.
  auto index = [&](float v) {
    return static_cast<int>(std::clamp(v / canvas.unit, -2.0f, canvas.size + 2.0f));
  };
  // The extra pixels on both sides make up for truncation and float rounding; scanning too many
  // costs time, too few would clip the shape.
  auto lo = [&](float v) { return std::clamp(index(std::floor(v - reach)) - 1, 0, canvas.size); };
  auto hi = [&](float v) { return std::clamp(index(std::ceil(v + reach)) + 2, 0, canvas.size); };
  return {lo(x), hi(x), lo(y), hi(y)};
}

// The argument order makes NaN come out as 0: std::max keeps its first argument when the
// comparison is false.
float clamp01(float v) {
  return std::min(1.0f, std::max(0.0f, v));
}

// Rounds halves away from zero and keeps the result a byte.
std::uint8_t to_byte(float v) {
  float r = std::round(255.0f * clamp01(v));
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// Works relative to the badge's centre, with y growing downwards. The shapes must stay within the
// reach that knock_out scans, or they would be clipped.
bool in_glyph(BadgeGlyph glyph, float x, float y) {
  float dx = x - kBadgeX;
  float dy = y - kBadgeY;
  switch (glyph) {
    case BadgeGlyph::Pause:
      // Two bars 2.2 wide and 7.2 high, with 1.8 between them (from -0.9 to 0.9).
      return std::abs(dy) <= 3.6f && (std::abs(dx + 2.0f) <= 1.1f || std::abs(dx - 2.0f) <= 1.1f);
    case BadgeGlyph::Exclamation:
      // The stem ends at 1.0 and the dot starts at 3.2 - 1.25 = 1.95, so a gap of 0.95 stays
      // between them.
      return (std::abs(dx) <= 1.15f && -4.4f <= dy && dy <= 1.0f) || std::hypot(dx, dy - 3.2f) <= 1.25f;
    case BadgeGlyph::Cross: {
      // With both offsets scaled by 1/sqrt(2), |u + v| and |u - v| are the distances to the two
      // diagonals. Each bar is 2.2 thick, and the square of half-side 3.4 trims its ends.
      float u = 0.70710677f * dx;
      float v = 0.70710677f * dy;
      return std::abs(dx) <= 3.4f && std::abs(dy) <= 3.4f &&
             (std::abs(u + v) <= 1.1f || std::abs(u - v) <= 1.1f);
    }
  }
  return false;
}

// Places a disc on a circle seen from the front; one whole phase is one turn. At phase 0 it is
// nearest: depth 0.24 and k = 1.96 / 1.96 = 1, the still size. At 0.5 it is farthest: k = 1.96 /
// 2.44, about 0.80.
DiscPose pose(float phase, Disc still, float drop) {
  float theta = 6.2831855f * phase;
  float s = std::sin(theta);
  float c = std::cos(theta);
  float depth = 0.24f * c;
  float k = 1.96f / (2.2f - depth);
  DiscPose p;
  p.disc.radius = still.radius * k;
  p.disc.x = still.x + 7.2f * s * k;
  // Scaled by the same k as the radius: the top disc, with a drop of minus its radius, touches y =
  // 16 at every size.
  p.disc.y = 16.0f + drop * k;
  p.depth = depth;
  // Only the far half of the turn fades, from 1 at the side to 0.68 at the back, so there is no
  // jump where depth changes sign.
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

// Lays black over the canvas: the old values shrink by 1 - a and only alpha gains a. With 8 hits
// and opacity 0.5, a = 0.25, so an alpha of 0.4 becomes 0.4 * 0.75 + 0.25 = 0.55.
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

// Erases by coverage: 12 of 16 hits leave a quarter of the pixel. Colour and alpha shrink
// together, which keeps the premultiplied values consistent.
void cut_disc(Canvas& canvas, float x, float y, float radius) {
  auto inside = in_disc(x, y, radius);
  Span span = span_of(canvas, x, y, std::abs(radius));
  for (int row = span.first_row; row < span.last_row; ++row)
    for (int col = span.first_col; col < span.last_col; ++col) {
      float keep = 1.0f - static_cast<float>(hits(canvas, col, row, inside)) / 16.0f;
      for (float& ch : canvas.pixels[static_cast<std::size_t>(row * canvas.size + col)]) ch *= keep;
    }
}

// Cuts the glyph out of the badge as a hole, so it must run after the badge is filled.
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
    // Divides the alpha back out of the colour. A clear pixel has nothing to divide by and gets 0.
    for (int i = 0; i < 3; ++i)
      out.push_back(alpha > 0 ? to_byte(px[static_cast<std::size_t>(i)] / alpha) : 0);
    out.push_back(to_byte(alpha));
  }
  return out;
}

Rgba paint(IconKind kind, std::uint64_t phase) {
  if (kind == IconKind::Syncing) {
    // Twelve steps make a turn, with the discs half a turn apart. At phase 0 the bottom disc is in
    // front, at phase 6 the top one. The other kinds ignore phase.
    float f = static_cast<float>(phase) / 12.0f;
    return paint_spin(f - 0.5f, f);
  }
  Canvas canvas;
  float opacity = (kind == IconKind::Paused || kind == IconKind::SignedOut) ? kDimmed : 1.0f;
  fill_disc(canvas, kTopDisc, opacity);
  // The cut has to come between the two fills: earlier it would miss the top disc, later it would
  // erase the bottom one.
  cut_disc(canvas, kBottomDisc.x, kBottomDisc.y, kBottomDisc.radius + kGap);
  fill_disc(canvas, kBottomDisc, opacity);
  if (kind != IconKind::Normal) {
    // The same order again: clear the space, fill the badge at full opacity even over dimmed
    // discs, then cut its glyph.
    cut_disc(canvas, kBadgeX, kBadgeY, kBadgeClearance);
    fill_disc(canvas, {kBadgeX, kBadgeY, kBadgeRadius}, 1.0f);
    // Offline and SignedOut share the cross and differ only in the dimming. A new kind would get
    // the cross too unless it is named here.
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

// The margin settles near ties for the bottom disc, so rounding can't decide them. In the spin the
// difference is about 0 at phase 3, so the bottom stays in front, and 0.24 at phase 4, so the top
// comes forward.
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
  // Cuts into the back disc only, because the front one isn't drawn yet.
  cut_disc(canvas, front.disc.x, front.disc.y, front.disc.radius + kGap);
  fill_disc(canvas, front.disc, front.opacity);
  return to_rgba(std::move(canvas));
}

// Returns an empty string for a bad size, a byte count that doesn't match or a libpng failure. An
// empty picture from app_icon therefore ends up empty here too.
std::string encode_png(const Rgba& rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return {};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer libpng only reports the size needed; the second call writes into a string of
  // that size. A row stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::string encode_png(const Rgba& rgba, int width, int height, std::array<std::uint8_t, 3> colour) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return {};
  Rgba tinted = rgba;
  // Replaces the three colour bytes of each pixel and steps over the fourth, so the shape in the
  // alpha stays as it was.
  for (std::size_t i = 0; i + 3 < tinted.size(); i += 4)
    std::copy(colour.begin(), colour.end(), tinted.begin() + static_cast<std::ptrdiff_t>(i));
  return encode_png(tinted, width, height);
}

Rgba app_icon(int size) {
  if (size < 1 || size > 1024) return {};
  struct Colour {
    float r, g, b;
  };
  constexpr Colour kBlue{0x00, 0x77, 0xCC}, kPale{0xCF, 0xE8, 0xFF};
  constexpr float kCorner = 7;
  auto in_disc = [](float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) <= r; };
  // The colour at a design point, painted back to front; nothing outside the rounded square.
  auto at = [&](float x, float y) -> std::optional<Colour> {
    // The nearest point of the inner square from 7 to 25. A point farther than 7 from it is
    // outside: (1, 1) is 8.5 away from (7, 7), while (16, 0) is exactly 7 away and counts as
    // inside.
    const float cx = std::clamp(x, kCorner, 32 - kCorner), cy = std::clamp(y, kCorner, 32 - kCorner);
    if (x < 0 || y < 0 || x > 32 || y > 32 || std::hypot(x - cx, y - cy) > kCorner) return std::nullopt;
    // The first match wins, so the top disc and its gap hide the part of the bottom disc they
    // overlap.
    if (in_disc(x, y, 16, 11.5f, 5)) return kPale;     // the top disc
    if (in_disc(x, y, 16, 11.5f, 6.5f)) return kBlue;  // the gap around it
    if (in_disc(x, y, 16, 20.5f, 7)) return kPale;     // the bottom disc
    return kBlue;
  };
  const float unit = 32.0f / static_cast<float>(size);
  Rgba out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      float r = 0, g = 0, b = 0;
      int hits = 0;
      for (float a : {0.125f, 0.375f, 0.625f, 0.875f}) {
        for (float c : {0.125f, 0.375f, 0.625f, 0.875f}) {
          if (auto colour = at((static_cast<float>(col) + a) * unit, (static_cast<float>(row) + c) * unit)) {
            r += colour->r, g += colour->g, b += colour->b;
            ++hits;
          }
        }
      }
      auto* px = &out[(static_cast<std::size_t>(row) * static_cast<std::size_t>(size) + static_cast<std::size_t>(col)) * 4];
      // The output starts zeroed, so a pixel without hits stays clear and the averages below never
      // divide by zero.
      if (hits == 0) continue;
      // Averages over the samples inside only, so the border keeps its full colour and coverage
      // goes into alpha alone: 4 hits give 63.75, rounded to 64.
      px[0] = static_cast<std::uint8_t>(std::lround(r / static_cast<float>(hits)));
      px[1] = static_cast<std::uint8_t>(std::lround(g / static_cast<float>(hits)));
      px[2] = static_cast<std::uint8_t>(std::lround(b / static_cast<float>(hits)));
      px[3] = static_cast<std::uint8_t>(std::lround(255.0f * static_cast<float>(hits) / 16));
    }
  }
  return out;
}

// Uses only the picture's alpha; its own colours are dropped. A picture of another byte count
// gives an empty result.
Rgba edged(const Rgba& picture, std::array<std::uint8_t, 3> colour, std::array<std::uint8_t, 3> edge) {
  constexpr int n = Canvas::kSize;
  if (picture.size() != kRgbaBytes) return {};
  auto alpha = [&](int x, int y) { return picture[static_cast<std::size_t>(y * n + x) * 4 + 3] / 255.0f; };
  Rgba out(kRgbaBytes, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The edge: the strongest alpha within one pixel, so it reaches one pixel past every border.
      float e = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && x + dx < n && y + dy >= 0 && y + dy < n) e = std::max(e, alpha(x + dx, y + dy));
      const float a = alpha(x, y);
      // Where the picture is clear beside a solid pixel, a = 0 and e = 1 give pure edge colour. At
      // a = 0.5 and e = 1 the total is 1, half picture and half edge.
      const float total = a + e * (1 - a);  // the picture over its edge
      auto* px = &out[static_cast<std::size_t>(y * n + x) * 4];
      if (total > 0) {
        for (int c = 0; c < 3; ++c) {
          // Dividing by total turns the weighted sum back into straight colour; a total of 0 is
          // skipped and leaves the pixel zeroed.
          const float v = (colour[c] * a + edge[c] * e * (1 - a)) / total;
          px[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
        }
      }
      px[3] = static_cast<std::uint8_t>(std::lround(std::clamp(total * 255.0f, 0.0f, 255.0f)));
    }
  }
  return out;
}

}  // namespace icons
}  // namespace vesk
