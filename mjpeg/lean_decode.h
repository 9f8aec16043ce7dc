// The cheap way to decode an MJPEG frame for a preview, shared by the demo's window and the Python
// module's read(scale=...): decoded at the size it is shown, straight into the pixel order shown.
// On a single slow core (an ARM1176, where libjpeg-turbo runs its plain C paths) this costs a half
// or less of a full decode with the default settings followed by a red-blue swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarqen_mjpeg {

// A preview's scale: 1, 2 or 4, each side divided by it.
bool valid_scale(int scale);
// "1", "2" or "4"; nothing for anything else (empty, "3", "2x").
std::optional<int> parse_scale(const char *text);
// A side of `length` pixels at 1/scale, rounded up as the decoder rounds it.
int scaled_length(int length, int scale);

enum class PixelOrder { Bgr, Rgb };

// One decoder, reused from picture to picture; one per thread.
class LeanDecoder {
 public:
  LeanDecoder();
  ~LeanDecoder();
  LeanDecoder(const LeanDecoder &) = delete;
  LeanDecoder &operator=(const LeanDecoder &) = delete;

  // The picture's size from its header; false when it is no JPEG the decoder can read.
  bool size(const std::uint8_t *jpeg, std::size_t bytes, int &width, int &height);

  // Decodes a width x height JPEG (as its header says) at 1/scale into `out`: scaled_length(width)
  // by scaled_length(height) pixels of 3 bytes, rows packed. The scale is applied inside the
  // inverse DCT, so no pixel is made only to be dropped; chroma is widened by repeating each sample
  // (libjpeg's fast upsampling, on 4:2:2 and 4:2:0 merged with the colour conversion) instead of
  // interpolating, which only softens colour edges by up to a pixel; and the pixels come out in
  // `order`, so nothing is swapped after. False, with the decoder's message in `error`, when the
  // picture is damaged (a warning counts: a frame finished in grey is no picture of the scene).
  bool decode(const std::uint8_t *jpeg, std::size_t bytes, int width, int height, int scale, PixelOrder order,
              std::uint8_t *out, std::string &error);

 private:
  void *handle_;
};

}  // namespace tarqen_mjpeg
