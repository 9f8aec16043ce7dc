#include "lean_decode.h"

#include <turbojpeg.h>

#include <cstring>

namespace tarqen_mjpeg {

bool valid_scale(int scale) { return scale == 1 || scale == 2 || scale == 4; }

std::optional<int> parse_scale(const char *text) {
  if (text == nullptr || text[0] == '\0' || text[1] != '\0') return std::nullopt;
  const int scale = text[0] - '0';
  if (!valid_scale(scale)) return std::nullopt;
  return scale;
}

int scaled_length(int length, int scale) { return (length + scale - 1) / scale; }

LeanDecoder::LeanDecoder() : handle_(tjInitDecompress()) {}

LeanDecoder::~LeanDecoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

bool LeanDecoder::size(const std::uint8_t *jpeg, std::size_t bytes, int &width, int &height) {
  int subsampling = 0, colourspace = 0;
  return handle_ != nullptr && jpeg != nullptr &&
         tjDecompressHeader3(handle_, jpeg, static_cast<unsigned long>(bytes), &width, &height, &subsampling,
                             &colourspace) == 0;
}

bool LeanDecoder::decode(const std::uint8_t *jpeg, std::size_t bytes, int width, int height, int scale,
                         PixelOrder order, std::uint8_t *out, std::string &error) {
  if (handle_ == nullptr) {
    error = "the JPEG decoder could not be set up";
    return false;
  }
  if (!valid_scale(scale)) {
    error = "the scale must be 1, 2 or 4";
    return false;
  }
  // TurboJPEG picks the largest of libjpeg's scaling factors that fits the size asked for; the
  // rounded-up sides are exactly those of 1/scale. JDCT_IFAST is left out: on an ARM1176 it is
  // no cheaper than the accurate DCT, and it is less accurate.
  const int pixel_format = order == PixelOrder::Bgr ? TJPF_BGR : TJPF_RGB;
  if (tjDecompress2(handle_, jpeg, static_cast<unsigned long>(bytes), out, scaled_length(width, scale), 0,
                    scaled_length(height, scale), pixel_format, TJFLAG_FASTUPSAMPLE | TJFLAG_STOPONWARNING) != 0) {
    error = tjGetErrorStr2(handle_);
    return false;
  }
  return true;
}

}  // namespace tarqen_mjpeg
