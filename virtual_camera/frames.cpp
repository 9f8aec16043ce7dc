// The frames: the picture of colour_bars.h (or textured_picture.h), as MJPEG or YUYV, good or damaged. Frames are
// encoded once per size and mode; the stream sends the same bytes for every frame, so the encoder never runs on the
// frame clock.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>

#include "annotated_mutex.h"
#include "colour_bars.h"
#include "textured_picture.h"
#include "vcam_internal.h"

namespace tarqen_vcam::detail {
namespace {

// The size sent in place of any smaller frame by TARQEN_VCAM_FRAMES=oversize.
constexpr int kOversizeWidth = 1280, kOversizeHeight = 960;

Bytes encode_jpeg(int w, int h, int mark, bool textured) {
  try {
    return textured ? tarqen_bars::textured_jpeg(w, h, mark) : tarqen_bars::bars_jpeg(w, h, mark);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarqen_vcam: %s\n", e.what());
    return Bytes(1, 0);  // a frame is never empty
  }
}

// YUYV 4:2:2 with BT.601 limited-range coefficients, what UVC cameras send.
Bytes encode_yuyv(int w, int h, int mark, bool textured) {
  Bytes rgb =
      textured ? tarqen_bars::textured_rgb(w, h, tarqen_bars::kTexturedSeed, mark) : tarqen_bars::bars_rgb(w, h, mark);
  Bytes out(static_cast<std::size_t>(w) * h * 2);
  auto y_of = [](const std::uint8_t *p) { return 16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255; };
  auto u_of = [](const std::uint8_t *p) { return 128 + (-37.797 * p[0] - 74.203 * p[1] + 112.0 * p[2]) / 255; };
  auto v_of = [](const std::uint8_t *p) { return 128 + (112.0 * p[0] - 93.786 * p[1] - 18.214 * p[2]) / 255; };
  auto clamp = [](double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; i += 2) {
    const std::uint8_t *a = &rgb[i * 3];
    const std::uint8_t *b = a + 3;
    out[i * 2] = clamp(y_of(a));
    out[i * 2 + 1] = clamp((u_of(a) + u_of(b)) / 2);
    out[i * 2 + 2] = clamp(y_of(b));
    out[i * 2 + 3] = clamp((v_of(a) + v_of(b)) / 2);
  }
  return out;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto &b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Overwrites the middle half of the entropy-coded data with noise, leaving markers and stuffed
// bytes alone, and puts a stray start-of-image marker in its middle. libjpeg only warns about bad
// Huffman data ("Corrupt JPEG data: ..."), so the noise alone would decode to a wrong picture
// without an error; the stray marker makes the decoder fail as well ("Invalid JPEG file structure:
// two SOI markers"), as a frame damaged on the wire usually does.
Bytes corrupt_jpeg(Bytes jpeg) {
  std::size_t scan = 0;
  for (std::size_t i = 2; i + 4 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      scan = i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
      break;
    }
  if (scan == 0 || scan >= jpeg.size()) return jpeg;
  const std::size_t end = jpeg.size() - 2;  // EOI
  std::mt19937 rng(7);
  for (std::size_t i = scan + (end - scan) / 4; i < scan + 3 * (end - scan) / 4; ++i) {
    if (jpeg[i] == 0xFF || jpeg[i - 1] == 0xFF) continue;
    jpeg[i] = static_cast<std::uint8_t>(rng() % 0xFF);
  }
  std::size_t middle = scan + (end - scan) / 2;
  while (jpeg[middle - 1] == 0xFF || jpeg[middle] == 0xFF || jpeg[middle + 1] == 0xFF) ++middle;
  jpeg[middle] = 0xFF;
  jpeg[middle + 1] = 0xD8;
  return jpeg;
}

// The JPEG without its DHT segments, as UVC cameras send MJPEG: the standard tables of the JPEG
// standard's annex K are implied, and decoders put them in. TurboJPEG's default tables are those
// tables, so the picture stays the same. Only the headers before the scan are walked; the
// entropy-coded data after the start-of-scan marker is left as it is.
Bytes strip_huffman_tables(const Bytes &jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t length = 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
    if (marker == 0xDA) break;
    if (marker != 0xC4)
      out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                 jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(i + length, jpeg.size())));
    i += length;
  }
  if (i < jpeg.size()) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
  return out;
}

Bytes build(const FrameInfo &f, FrameMode mode, int mark) {
  const bool mjpeg = f.format == Format::mjpeg;
  const bool textured = mode == FrameMode::textured;
  auto good = [&] {
    return mjpeg ? encode_jpeg(f.width, f.height, mark, textured) : encode_yuyv(f.width, f.height, mark, textured);
  };
  switch (mode) {
    case FrameMode::good:
    case FrameMode::textured: return good();
    case FrameMode::corrupt: {
      if (mjpeg) return corrupt_jpeg(good());
      Bytes yuyv = good();
      Bytes noise = random_bytes(yuyv.size() / 3, 11);
      std::copy(noise.begin(), noise.end(), yuyv.begin() + static_cast<std::ptrdiff_t>(yuyv.size() / 3));
      return yuyv;
    }
    case FrameMode::truncated: {
      Bytes full = good();
      full.resize(full.size() / 2);
      return full;
    }
    case FrameMode::oversize:
      return mjpeg ? encode_jpeg(kOversizeWidth, kOversizeHeight, mark, false)
                   : encode_yuyv(kOversizeWidth, kOversizeHeight, mark, false);
    case FrameMode::no_huffman: return mjpeg ? strip_huffman_tables(good()) : good();
    case FrameMode::garbage: {
      Bytes noise = random_bytes(good().size(), 13);
      if (noise[0] == 0xFF) noise[0] = 0x00;  // never the start of a JPEG
      return noise;
    }
  }
  return good();
}

}  // namespace

std::shared_ptr<const Bytes> frame_data(const FrameInfo &f, FrameMode mode, int mark) {
  // Never destroyed: a handler thread may still stream while the process exits.
  static auto *mutex = new tarqen_cam::Mutex;  // guards the cache; frames are built under it, once each
  static auto *cache =
      new std::map<std::tuple<std::uint8_t, std::uint8_t, FrameMode, int>, std::shared_ptr<const Bytes>>;
  tarqen_cam::MutexLock lock(*mutex);
  auto key = std::make_tuple(f.format_index, f.frame_index, mode, mark);
  auto it = cache->find(key);
  if (it == cache->end()) it = cache->emplace(key, std::make_shared<const Bytes>(build(f, mode, mark))).first;
  return it->second;
}

}  // namespace tarqen_vcam::detail
