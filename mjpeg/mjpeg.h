// What a program needs to know about an MJPEG frame before it writes or serves it as a JPEG
// picture: is it a whole picture of the expected size, and does it carry its Huffman tables. Nothing
// is decoded. tarqen_cam_ctl's snapshot, the stream server and the Python module share it, so that
// every picture they hand out is completed the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarqen_mjpeg {

struct JpegLayout {
  int width = 0;
  int height = 0;
  // Bytes from the start-of-image marker up to and including the end-of-image marker; anything a
  // camera pads after it is not part of the picture.
  std::size_t length = 0;
  // Offset of the first start-of-scan marker.
  std::size_t first_scan = 0;
  // A Huffman-coded frame (baseline or extended sequential) with no table segment before its first
  // scan: many UVC cameras leave the tables out and rely on the decoder's standard ones.
  bool needs_standard_tables = false;
};

// The layout of a whole JPEG: start-of-image first, every segment within the buffer, a frame
// header, at least one scan and an end-of-image marker after it. Nothing otherwise (a frame cut
// short, random bytes, a stream that is not JPEG).
std::optional<JpegLayout> inspect_jpeg(const std::uint8_t *data, std::size_t size);

// The JPEG as the camera sent it, cut at its end-of-image marker; when it needs them, the standard
// Huffman tables (ITU-T T.81 Annex K.3) are inserted as one segment before the first scan, which is
// where a decoder would use them from.
std::vector<std::uint8_t> complete_jpeg(const std::uint8_t *data, const JpegLayout &layout);

}  // namespace tarqen_mjpeg
