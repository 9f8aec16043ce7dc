/*
 * Paints the test picture as packed RGB and compresses it to JPEG with TurboJPEG. bars_jpeg chains
 * the two steps, handing the pixels of bars_rgb straight to encode_jpeg. No state is kept between
 * calls, and each encoding opens and closes its own encoder.
 */
#include "colour_bars.h"

#include <turbojpeg.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarqen_bars {

std::vector<std::uint8_t> bars_rgb(int width, int height, int mark) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, kGrey);
  const int bars_height = height * 7 / 8;
  for (int y = 0; y < bars_height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Multiplying before dividing keeps the index at 0 to 7 for any width: at 640, x = 79 gives
      // 0, x = 80 gives 1 and x = 639 gives 7.
      const Rgb &c = kBars[static_cast<std::size_t>(x) * 8 / width];
      std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  // Mark must lie between 0 and kMarkCells, as the fill is not clipped to the row: at width 640,
  // mark 3 whitens 120 pixels and 16 the whole row.
  const int marked_width = width * mark / kMarkCells;
  for (int y = bars_height; y < height; ++y) {
    std::fill_n(&rgb[static_cast<std::size_t>(y) * width * 3], static_cast<std::size_t>(marked_width) * 3, 255);
  }
  return rgb;
}

namespace {

int tj_subsampling(Subsampling s) {
  switch (s) {
    case Subsampling::k444: return TJSAMP_444;
    case Subsampling::k422: return TJSAMP_422;
    case Subsampling::k420: return TJSAMP_420;
    case Subsampling::kGrey: return TJSAMP_GRAY;
  }
  return TJSAMP_422;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t> &rgb, int width, int height,
                                      Subsampling subsampling, int quality) {
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  // The default flags give a baseline JPEG, as cameras send.
  const int failed = tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                                 tj_subsampling(subsampling), quality, 0);
  std::vector<std::uint8_t> out;
  if (failed == 0) out.assign(jpeg, jpeg + size);
  // The message belongs to the encoder, so it is copied before tjDestroy.
  const std::string error = failed != 0 ? tjGetErrorStr2(encoder) : "";
  tjFree(jpeg);
  tjDestroy(encoder);
  if (failed != 0) throw std::runtime_error("JPEG encoding: " + error);
  return out;
}

std::vector<std::uint8_t> bars_jpeg(int width, int height, int mark) {
  return encode_jpeg(bars_rgb(width, height, mark), width, height);
}

}  // namespace tarqen_bars
