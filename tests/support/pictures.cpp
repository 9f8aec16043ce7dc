/*
 * Decodes JPEG and PPM bytes into blue-green-red pictures, and checks pixels against the colour
 * bars and the camera mark. The decoders fill the picture only once their checks have passed, so a
 * failure leaves it empty, which camera_mark() reports as -1. The two public bar checks share one
 * routine and differ only in which byte of a pixel they read as blue.
 */
#include "pictures.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace tarqen_test {

Picture decode_jpeg(const std::vector<std::uint8_t> &jpeg) {
  Picture picture;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
    // The row length of width * 3 packs the rows as Picture::at() expects. Stopping on a warning
    // turns damaged or cut-off data into a failure instead of a partly filled picture.
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3, height, TJPF_BGR,
                      TJFLAG_STOPONWARNING) == 0) {
      picture.width = width;
      picture.height = height;
      picture.bgr = std::move(bgr);
    }
  }
  tjDestroy(decoder);
  return picture;
}

Picture decode_jpeg(const std::string &jpeg) {
  return decode_jpeg(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
}

Picture decode_ppm(const std::string &ppm) {
  Picture picture;
  std::istringstream in(ppm);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  // A '#' comment in the header makes a number fail to parse, so such a file gives an empty
  // picture as well.
  if (!in || magic != "P6" || maximum != 255 || width <= 0 || height <= 0) return picture;
  in.get();  // the one white-space character before the pixels
  std::size_t size = static_cast<std::size_t>(width) * height * 3;
  std::size_t start = static_cast<std::size_t>(in.tellg());
  // Only missing pixels are refused; bytes after them are ignored. A 2 x 2 picture needs 12 bytes
  // from `start`.
  if (ppm.size() < start + size) return picture;
  picture.width = width;
  picture.height = height;
  picture.bgr.resize(size);
  // PPM stores red first, so the outer two bytes of each pixel change places.
  for (std::size_t i = 0; i < size; i += 3) {
    picture.bgr[i] = static_cast<std::uint8_t>(ppm[start + i + 2]);
    picture.bgr[i + 1] = static_cast<std::uint8_t>(ppm[start + i + 1]);
    picture.bgr[i + 2] = static_cast<std::uint8_t>(ppm[start + i]);
  }
  return picture;
}

namespace {

std::string check_bars(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance,
                       bool blue_first) {
  // The mark fills the bottom eighth, so this is the middle of the seven eighths above it: row 210
  // of 480.
  const int y0 = height * 7 / 16;
  for (std::size_t bar = 0; bar < kBars.size(); ++bar) {
    // The centre of one of eight equal bars: at width 640, bar 0 is sampled around x = 40 and bar
    // 1 around x = 120.
    const int x0 = static_cast<int>((2 * bar + 1) * width / 16);
    // A block well inside the bar, away from the edges where JPEG blurs neighbouring colours.
    const int half = std::max(1, width / 64);
    // At width 640 `half` is 10, so each mean covers 21 x 21 = 441 pixels.
    long sum[3] = {0, 0, 0};
    long count = 0;
    for (int y = y0 - half; y <= y0 + half; ++y) {
      for (int x = x0 - half; x <= x0 + half; ++x) {
        const std::uint8_t *p = pixels + static_cast<std::size_t>(y) * step + static_cast<std::size_t>(x) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
        ++count;
      }
    }
    const long b = sum[blue_first ? 0 : 2] / count, g = sum[1] / count, r = sum[blue_first ? 2 : 0] / count;
    const Rgb &want = kBars[bar];
    if (std::labs(r - want.r) > tolerance || std::labs(g - want.g) > tolerance || std::labs(b - want.b) > tolerance) {
      std::ostringstream out;
      out << "bar " << bar << " (" << kBarNames[bar] << ") around (" << x0 << ", " << y0 << "): expected R,G,B "
          << int(want.r) << "," << int(want.g) << "," << int(want.b) << ", got " << r << "," << g << "," << b;
      return out.str();
    }
  }
  return {};
}

}  // namespace

std::string check_bars_bgr(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance) {
  return check_bars(pixels, width, height, step, tolerance, true);
}

std::string check_bars_rgb(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance) {
  return check_bars(pixels, width, height, step, tolerance, false);
}

int camera_mark(const Picture &picture) {
  if (picture.empty()) return -1;
  // The middle row of the bottom eighth, the middle of each cell: clear of the JPEG's blur at the
  // edges.
  const int y = picture.height - picture.height / 16;
  int mark = 0;
  bool grey_seen = false;
  for (int cell = 0; cell < tarqen_bars::kMarkCells; ++cell) {
    // An odd multiple of half a cell's width lands in the middle of the cell.
    const std::uint8_t *p = picture.at((2 * cell + 1) * picture.width / (2 * tarqen_bars::kMarkCells), y);
    const bool white = p[0] > 200 && p[1] > 200 && p[2] > 200;
    const bool grey = std::abs(p[0] - tarqen_bars::kGrey) < 40 && std::abs(p[1] - tarqen_bars::kGrey) < 40 &&
                      std::abs(p[2] - tarqen_bars::kGrey) < 40;
    // White counts only before the first grey cell: white, white, then grey to the end gives 2.
    if (white && !grey_seen) {
      ++mark;
    } else if (grey) {
      grey_seen = true;
    } else {
      return -1;
    }
  }
  return mark;
}

}  // namespace tarqen_test
