// The camera's picture: eight vertical bars of equal width over the top seven eighths of the frame,
// left to right white, yellow, cyan, green, magenta, red, blue, black (each channel 0 or 255), and
// grey below them. The virtual camera sends it, and every test and benchmark that needs a camera's
// frame makes it here, so that what a test checks is what the camera sends. A preview that swaps
// red and blue wrongly shows the red bar blue and the blue bar red, and yellow and cyan trade places.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tarqen_bars {

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr std::array<Rgb, 8> kBars = {
    {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}}};
inline constexpr std::array<const char *, 8> kBarNames = {"white",   "yellow", "cyan", "green",
                                                          "magenta", "red",    "blue", "black"};
// Every channel of the bottom eighth.
inline constexpr std::uint8_t kGrey = 128;

// Of several cameras, each marks its picture: camera `mark` (1, 2, ...) paints the first `mark`
// of kMarkCells equal cells of the bottom eighth white, left to right; 0 leaves it grey.
inline constexpr int kMarkCells = 16;

// The picture in packed RGB, 3 bytes a pixel, rows packed.
std::vector<std::uint8_t> bars_rgb(int width, int height, int mark = 0);

// Chroma subsampling of an encoded picture; cameras send 4:2:2.
enum class Subsampling { k444, k422, k420, kGrey };

// A baseline JPEG of packed RGB pixels (width * 3 bytes a row). Throws std::runtime_error with the
// encoder's message when encoding fails.
std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t> &rgb, int width, int height,
                                      Subsampling subsampling = Subsampling::k422, int quality = 90);

// The camera's MJPEG frame of that size: the picture, 4:2:2, quality 90.
std::vector<std::uint8_t> bars_jpeg(int width, int height, int mark = 0);

}  // namespace tarqen_bars
