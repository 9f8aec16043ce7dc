// The colour-bar picture the virtual camera sends, made and checked in tests: eight vertical bars
// of equal width over the top seven eighths, left to right white, yellow, cyan, green, magenta,
// red, blue, black. A preview that swaps red and blue wrongly turns the red bar blue and the blue
// bar red, and yellow and cyan trade places.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarqen_test {

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr std::array<Rgb, 8> kBars = {{{255, 255, 255},
                                              {255, 255, 0},
                                              {0, 255, 255},
                                              {0, 255, 0},
                                              {255, 0, 255},
                                              {255, 0, 0},
                                              {0, 0, 255},
                                              {0, 0, 0}}};
inline constexpr std::array<const char *, 8> kBarNames = {"white", "yellow", "cyan", "green",
                                                          "magenta", "red", "blue", "black"};

// Packed RGB, 3 bytes a pixel: the bars, and black below them.
std::vector<std::uint8_t> bars_rgb(int width, int height);

// A baseline JPEG of packed RGB pixels, 4:2:2 as cameras send it.
std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t> &rgb, int width, int height);

// A decoded picture, blue-green-red, 3 bytes a pixel, rows packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;
  bool empty() const { return bgr.empty(); }
  std::size_t step() const { return static_cast<std::size_t>(width) * 3; }
  const std::uint8_t *at(int x, int y) const { return &bgr[static_cast<std::size_t>(y) * step() + x * 3]; }
};

// An empty picture when the bytes are not a whole JPEG (TurboJPEG reports even a warning).
Picture decode_jpeg(const std::vector<std::uint8_t> &jpeg);
Picture decode_jpeg(const std::string &jpeg);

// A binary PPM (P6, maximum 255), as ImageMagick writes it; empty when it is not one.
Picture decode_ppm(const std::string &ppm);

// Checks a blue-green-red picture of the bars (3 bytes a pixel, rows `step` bytes apart) by the
// mean colour of a block in the middle of each bar. Empty when every bar is within `tolerance`
// of its colour in each channel; otherwise says which bar is wrong.
std::string check_bars_bgr(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance);

}  // namespace tarqen_test
