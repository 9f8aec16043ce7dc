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

namespace demo_test {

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

// Checks a blue-green-red picture of the bars (3 bytes a pixel, rows `step` bytes apart) by the
// mean colour of a block in the middle of each bar. Empty when every bar is within `tolerance`
// of its colour in each channel; otherwise says which bar is wrong.
std::string check_bars_bgr(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance);

}  // namespace demo_test
