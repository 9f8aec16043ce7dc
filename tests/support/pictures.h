// Pictures in tests: the camera's colour bars (colour_bars.h, the virtual camera's own) made and
// encoded, and decoded pictures checked against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "colour_bars.h"

namespace tarqen_test {

using tarqen_bars::bars_rgb;
using tarqen_bars::encode_jpeg;
using tarqen_bars::kBarNames;
using tarqen_bars::kBars;
using tarqen_bars::Rgb;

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

// Checks a picture of the bars (3 bytes a pixel, rows `step` bytes apart, blue first or red first)
// by the mean colour of a block in the middle of each bar. Empty when every bar is within
// `tolerance` of its colour in each channel; otherwise says which bar is wrong.
std::string check_bars_bgr(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance);
std::string check_bars_rgb(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance);

// The mark of the camera that sent the picture (colour_bars.h, kMarkCells): how many cells of the
// bottom eighth are white, from the left; 0 for the camera alone, -1 when the strip is neither
// white cells then grey ones.
int camera_mark(const Picture &picture);

}  // namespace tarqen_test
