// Fuzz target for the demo's frame path: arbitrary bytes handed to the frame callback `cb` as one
// MJPEG frame, the way libuvc hands it a frame it assembled from a camera's payloads. A camera
// (or anything posing as one) controls every byte and the frame's size is the negotiated one, so
// the two disagree freely. No frame sink is installed, so `cb` decodes and frees; the sanitizers
// report any read or write outside the buffers, a leak or undefined behaviour.
//
// Input: bytes 0-1 the frame's width, bytes 2-3 its height (little-endian, 0 to 2047 each), the
// rest the frame's data, copied into a buffer of exactly its size so that a read past its end shows.
#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "preview_frame.h"

namespace {

constexpr std::size_t kHeader = 4;
constexpr unsigned kDimensionMask = 0x7FF;

unsigned read_dimension(const uint8_t *p) { return (p[0] | p[1] << 8) & kDimensionMask; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::size_t payload = size - kHeader;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[payload > 0 ? payload : 1]);
  if (payload > 0) std::memcpy(bytes.get(), data + kHeader, payload);

  uvc_frame_t frame{};
  frame.data = payload > 0 ? bytes.get() : nullptr;
  frame.data_bytes = payload;
  frame.width = read_dimension(data);
  frame.height = read_dimension(data + 2);
  frame.frame_format = UVC_FRAME_FORMAT_MJPEG;
  frame.library_owns_data = 0;
  cb(&frame, reinterpret_cast<void *>(12345));
  return 0;
}
