/*
 * Draws two centred lines of white block letters into a black RGB buffer in memory and compresses
 * it to a JPEG. no_signal_jpeg derives both letter sizes from the picture's size and calls
 * draw_line for each line, which looks the characters up in a fixed font and paints their set bits
 * as squares. Nothing is kept between calls, and a compressor that fails gives an empty result.
 */
#include "no_signal.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace tarqen_stream {
namespace {

// A 5x7 font for the letters the two lines need: seven rows of five bits, the high bit left.
struct Glyph {
  char letter;
  std::array<std::uint8_t, 7> rows;
};

// A character without an entry is left blank, not reported, so new wording needs its letters added
// here.
constexpr Glyph kFont[] = {
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}}, {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}},
    {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}}, {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}}, {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}}, {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08}},
};

constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kAdvance = 6;

const Glyph *glyph_of(char letter) {
  for (const Glyph &glyph : kFont) {
    if (glyph.letter == letter) return &glyph;
  }
  return nullptr;  // a space
}

// Draws `text` centred on row `centre_y`, each font pixel a square of `scale` picture pixels.
void draw_line(std::vector<std::uint8_t> &rgb, int width, int height, const std::string &text, int scale,
               int centre_y) {
  // The gap after the last letter is not counted: 9 characters span 9 * 6 - 1 = 53 font columns.
  const int text_width = (static_cast<int>(text.size()) * kAdvance - 1) * scale;
  const int left = (width - text_width) / 2;
  const int top = centre_y - kGlyphHeight * scale / 2;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph *glyph = glyph_of(text[i]);
    if (glyph == nullptr) continue;
    for (int row = 0; row < kGlyphHeight; ++row) {
      for (int column = 0; column < kGlyphWidth; ++column) {
        // Column 0 tests bit 4, column 4 tests bit 0.
        if ((glyph->rows[row] >> (kGlyphWidth - 1 - column) & 1) == 0) continue;
        const int x0 = left + (static_cast<int>(i) * kAdvance + column) * scale;
        const int y0 = top + row * scale;
        for (int y = std::max(y0, 0); y < std::min(y0 + scale, height); ++y) {
          const int from = std::max(x0, 0), to = std::min(x0 + scale, width);
          // A square wholly off the left or right edge gives from >= to; a negative length would
          // become a huge size for memset.
          if (from < to) std::memset(&rgb[(static_cast<std::size_t>(y) * width + from) * 3], 0xff, (to - from) * 3);
        }
      }
    }
  }
}

struct CompressorDeleter {
  void operator()(void *handle) const { tjDestroy(handle); }
};

}  // namespace

std::vector<std::uint8_t> no_signal_jpeg(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0);
  const std::string title = "NO SIGNAL";
  const std::string detail = "CAMERA DISCONNECTED, WAITING";
  // The detail line fills at most four fifths of the width; the title is twice as tall.
  const int detail_scale = std::max(1, width * 4 / 5 / (static_cast<int>(detail.size()) * kAdvance));
  // At 1280x720 the detail scale is 1024 / 168 = 6 and the title's is min(12, 25) = 12. The height
  // bound keeps the title within a quarter of a low, wide picture, down to scale 1.
  const int title_scale = std::max(1, std::min(detail_scale * 2, height / 4 / kGlyphHeight));
  draw_line(rgb, width, height, title, title_scale, height / 2 - kGlyphHeight * title_scale);
  draw_line(rgb, width, height, detail, detail_scale, height / 2 + kGlyphHeight * detail_scale);

  const std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
  if (compressor == nullptr) return {};
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 means rows without padding, as rgb holds them. jpeg starts null, so TurboJPEG
  // allocates it and tjFree releases it on both paths.
  if (tjCompress2(compressor.get(), rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_422, 80, 0) != 0) {
    tjFree(jpeg);
    return {};
  }
  std::vector<std::uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

}  // namespace tarqen_stream
