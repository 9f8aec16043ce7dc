// The module's JPEG decode, without Python: a frame into a caller's buffer (a numpy array's
// memory), so the benchmark times the same path the module runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarqen_py {

// Pixel order of a decoded frame.
enum class PixelOrder { Bgr, Rgb };

// Reads the size from the JPEG's header; false when it is no JPEG the decoder can read.
bool jpeg_size(const std::vector<std::uint8_t> &jpeg, int &width, int &height);

// Decodes a whole JPEG of width x height into `out` (width * height * 3 bytes, rows packed); false
// with the decoder's message in `error` when the picture is damaged (any warning counts: a frame
// with a grey or garbled part is no picture of the scene). Any thread; each has its own decoder.
bool decode_jpeg(const std::vector<std::uint8_t> &jpeg, int width, int height, PixelOrder order, std::uint8_t *out,
                 std::string &error);

}  // namespace tarqen_py
