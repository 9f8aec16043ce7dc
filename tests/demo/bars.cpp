/*
 * Paints the colour-bar picture, carries it through JPEG or PPM, and measures whether the colours
 * survived. Pixels go into the encoder as red-green-blue, while both decoders return
 * blue-green-red, the order the checker reads. Painter and checker rely on the same table and the
 * same geometry, so a change to one needs the other. A failed encoding throws; input a decoder
 * rejects gives an empty picture.
 */
#include "bars.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tarqen_test {

std::vector<std::uint8_t> bars_rgb(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0);
  // Rows from here down keep the zero fill: at height 480, rows 0 to 419 are painted and 420 to
  // 479 stay black.
  for (int y = 0; y < height * 7 / 8; ++y) {
    for (int x = 0; x < width; ++x) {
      // Multiplying before dividing spreads the bars evenly: at width 640, x = 79 gives bar 0 and
      // x = 80 gives bar 1.
      const Rgb &c = kBars[static_cast<std::size_t>(x) * 8 / width];
      std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return rgb;
}

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t> &rgb, int width, int height) {
  tjhandle encoder = tjInitCompress();
  // Null with size 0 makes TurboJPEG allocate the output itself, which is why tjFree must release
  // it.
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  int failed = tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_422, 90, 0);
  std::vector<std::uint8_t> out;
  if (failed == 0) out.assign(jpeg, jpeg + size);
  // Copied before tjDestroy, since the message text belongs to the handle; the throw waits until
  // both are released.
  std::string error = failed != 0 ? tjGetErrorStr2(encoder) : "";
  tjFree(jpeg);
  tjDestroy(encoder);
  if (failed != 0) throw std::runtime_error("encoding the test picture: " + error);
  return out;
}

Picture decode_jpeg(const std::vector<std::uint8_t> &jpeg) {
  Picture picture;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3, height, TJPF_BGR,
                      TJFLAG_STOPONWARNING) == 0) {
      // Set only after a full decode, so a failure at either step leaves the picture empty.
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
  // A header comment also ends here, because '#' does not parse as a number.
  if (!in || magic != "P6" || maximum != 255 || width <= 0 || height <= 0) return picture;
  in.get();  // the one white-space character before the pixels
  std::size_t size = static_cast<std::size_t>(width) * height * 3;
  std::size_t start = static_cast<std::size_t>(in.tellg());
  if (ppm.size() < start + size) return picture;
  picture.width = width;
  picture.height = height;
  picture.bgr.resize(size);
  for (std::size_t i = 0; i < size; i += 3) {
    // The file stores red first, so the outer two bytes trade places: 255,0,0 becomes 0,0,255.
    picture.bgr[i] = static_cast<std::uint8_t>(ppm[start + i + 2]);
    picture.bgr[i + 1] = static_cast<std::uint8_t>(ppm[start + i + 1]);
    picture.bgr[i + 2] = static_cast<std::uint8_t>(ppm[start + i]);
  }
  return picture;
}

std::string check_bars_bgr(const std::uint8_t *pixels, int width, int height, std::size_t step, int tolerance) {
  const int y0 = height * 7 / 16;
  for (std::size_t bar = 0; bar < kBars.size(); ++bar) {
    // The bar's centre: at width 640, bar 5 covers x 400 to 479 and gives 11 * 640 / 16 = 440.
    const int x0 = static_cast<int>((2 * bar + 1) * width / 16);
    // A block well inside the bar, away from the edges where JPEG blurs neighbouring colours.
    const int half = std::max(1, width / 64);
    long sum[3] = {0, 0, 0};
    long count = 0;
    for (int y = y0 - half; y <= y0 + half; ++y) {
      for (int x = x0 - half; x <= x0 + half; ++x) {
        const std::uint8_t *p = pixels + static_cast<std::size_t>(y) * step + static_cast<std::size_t>(x) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
        ++count;
      }
    }
    // The sums follow memory order, so index 0 is blue.
    const long b = sum[0] / count, g = sum[1] / count, r = sum[2] / count;
    const Rgb &want = kBars[bar];
    if (std::labs(r - want.r) > tolerance || std::labs(g - want.g) > tolerance || std::labs(b - want.b) > tolerance) {
      std::ostringstream out;
      out << "bar " << bar << " (" << kBarNames[bar] << ") around (" << x0 << ", " << y0 << "): expected R,G,B "
          << int(want.r) << "," << int(want.g) << "," << int(want.b) << ", got " << r << "," << g << "," << b;
      // The first wrong bar ends the check; later bars go unreported.
      return out.str();
    }
  }
  return {};
}

}  // namespace tarqen_test
