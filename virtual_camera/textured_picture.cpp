#include "textured_picture.h"

#include <algorithm>
#include <array>

#include "colour_bars.h"

namespace tarqen_bars {
namespace {

// xorshift32: cheap enough to run once a byte, and the same everywhere.
struct Random {
  std::uint32_t state;
  explicit Random(std::uint32_t seed) : state(seed != 0 ? seed : 0x9E3779B9u) {}
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// The layout is laid out on a grid of this many units across and down, whatever the size.
constexpr int kUnits = 4096;

// The background: a coarse grid of colours blended smoothly between its points, as light falls
// across a wall or the sky.
constexpr int kGridColumns = 6, kGridRows = 5;

enum class Fill { gradient, stripes, checks, disc };

struct Shape {
  int left, top, right, bottom;  // in units
  Fill fill;
  Rgb a, b;
  int period;  // of stripes and checks, in pixels of a 1024-wide frame
  int dx, dy;  // the stripes' direction
};

constexpr int kShapes = 28;

Rgb random_colour(Random &random) {
  return {static_cast<std::uint8_t>(random.below(256)), static_cast<std::uint8_t>(random.below(256)),
          static_cast<std::uint8_t>(random.below(256))};
}

std::uint8_t mix(std::uint8_t a, std::uint8_t b, int weight, int scale) {
  return static_cast<std::uint8_t>((a * (scale - weight) + b * weight) / scale);
}

// The amplitude of the sensor noise added to every channel, plus or minus.
constexpr int kNoise = 10;

}  // namespace

std::vector<std::uint8_t> textured_rgb(int width, int height, std::uint32_t seed, int mark) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  if (width <= 0 || height <= 0) return rgb;
  Random layout(seed);
  std::array<std::array<Rgb, kGridColumns + 1>, kGridRows + 1> grid{};
  for (auto &row : grid)
    for (auto &point : row) point = random_colour(layout);
  std::array<Shape, kShapes> shapes{};
  for (Shape &s : shapes) {
    const int w = 200 + layout.below(kUnits / 3), h = 200 + layout.below(kUnits / 3);
    s.left = layout.below(kUnits - w);
    s.top = layout.below(kUnits - h);
    s.right = s.left + w;
    s.bottom = s.top + h;
    s.fill = static_cast<Fill>(layout.below(4));
    s.a = random_colour(layout);
    s.b = random_colour(layout);
    s.period = 2 + layout.below(10);
    s.dx = 1 + layout.below(3);
    s.dy = layout.below(5) - 2;
  }

  // Patterns are sized for a 1024-wide frame, so each size shows the same scene.
  const int scale_num = width, scale_den = 1024;
  for (int y = 0; y < height; ++y) {
    std::uint8_t *row = &rgb[static_cast<std::size_t>(y) * width * 3];
    // Background: blend the grid's rows first, then along the row between columns.
    const int gy = y * kGridRows, gy_cell = gy / height, gy_weight = gy % height;
    std::array<Rgb, kGridColumns + 1> band{};
    for (int c = 0; c <= kGridColumns; ++c) {
      const Rgb &top = grid[gy_cell][c], &below = grid[std::min(gy_cell + 1, kGridRows)][c];
      band[c] = {mix(top.r, below.r, gy_weight, height), mix(top.g, below.g, gy_weight, height),
                 mix(top.b, below.b, gy_weight, height)};
    }
    for (int x = 0; x < width; ++x) {
      const int gx = x * kGridColumns, cell = gx / width, weight = gx % width;
      const Rgb &l = band[cell], &r = band[std::min(cell + 1, kGridColumns)];
      std::uint8_t *p = row + x * 3;
      p[0] = mix(l.r, r.r, weight, width);
      p[1] = mix(l.g, r.g, weight, width);
      p[2] = mix(l.b, r.b, weight, width);
    }
    // Shapes, later ones over earlier ones, each as the span of this row it covers.
    const int uy = static_cast<int>(static_cast<long long>(y) * kUnits / height);
    for (const Shape &s : shapes) {
      if (uy < s.top || uy >= s.bottom) continue;
      const int x0 = static_cast<int>(static_cast<long long>(s.left) * width / kUnits);
      const int x1 = static_cast<int>(static_cast<long long>(s.right) * width / kUnits);
      const int period = std::max(1, s.period * scale_num / scale_den);
      const int cx2 = x0 + x1, cy2 = static_cast<int>((static_cast<long long>(s.top) + s.bottom) * height / kUnits);
      const long long rx = std::max(1, x1 - x0),
                      ry = std::max(1LL, static_cast<long long>(s.bottom - s.top) * height / kUnits);
      for (int x = x0; x < x1; ++x) {
        std::uint8_t *p = row + x * 3;
        Rgb c = s.a;
        switch (s.fill) {
          case Fill::gradient: {
            const int w = x - x0, span = std::max(1, x1 - x0);
            c = {mix(s.a.r, s.b.r, w, span), mix(s.a.g, s.b.g, w, span), mix(s.a.b, s.b.b, w, span)};
            break;
          }
          case Fill::stripes:
            if (((x * s.dx + y * s.dy + 4096 * period) / period) & 1) c = s.b;
            break;
          case Fill::checks:
            if (((x / period) ^ (y / period)) & 1) c = s.b;
            break;
          case Fill::disc: {
            // Inside the ellipse the rectangle bounds: (2x - cx2)^2 / rx^2 + (2y - cy2)^2 / ry^2 <= 1.
            const long long ex = 2LL * x - cx2, ey = 2LL * y - cy2;
            if (ex * ex * ry * ry + ey * ey * rx * rx > rx * rx * ry * ry) continue;
            // Rings of alternating colour outwards from the centre.
            const long long ring = (ex * ex + ey * ey) / (16LL * period * period + 1);
            if (ring & 1) c = s.b;
            break;
          }
        }
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
    }
  }

  // Sensor noise on every channel.
  Random noise(seed ^ 0xA5A5A5A5u);
  for (std::uint8_t &v : rgb) {
    const int n = static_cast<int>(noise.next() % (2 * kNoise + 1)) - kNoise;
    v = static_cast<std::uint8_t>(std::clamp(v + n, 0, 255));
  }

  if (mark > 0) {
    const int marked_width = width * mark / kMarkCells;
    for (int y = height * 7 / 8; y < height; ++y) {
      std::fill_n(&rgb[static_cast<std::size_t>(y) * width * 3], static_cast<std::size_t>(marked_width) * 3, 255);
    }
  }
  return rgb;
}

std::vector<std::uint8_t> textured_jpeg(int width, int height, int mark) {
  return encode_jpeg(textured_rgb(width, height, kTexturedSeed, mark), width, height);
}

}  // namespace tarqen_bars
