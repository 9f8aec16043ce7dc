#include "preview_frame.h"

#include <turbojpeg.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace tarqen_demo {
namespace {

std::atomic<FrameSink *> frame_sink{nullptr};

struct FrameFree {
  void operator()(uvc_frame_t *frame) const { uvc_free_frame(frame); }
};
using OwnedFrame = std::unique_ptr<uvc_frame_t, FrameFree>;

struct TjFree {
  void operator()(void *handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// A JPEG's data may be followed by zero padding up to the end of the camera's payload; the last
// other bytes must be the end-of-image marker. libjpeg fakes a missing one and decodes the missing
// rest as grey without an error, so a frame cut short would otherwise be shown.
bool ends_with_eoi(const unsigned char *data, size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return size >= 2 && data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

// uvc_mjpeg2rgb writes the JPEG's own rows at the frame's stride into a buffer sized by the frame,
// so a JPEG larger than the frame overruns the heap and a smaller one leaves rows stale; neither
// may reach it. The unreadable cases report what libuvc reports for data it cannot decode.
uvc_error_t check_jpeg(const uvc_frame_t *frame) {
  if (frame->frame_format != UVC_FRAME_FORMAT_MJPEG) return UVC_SUCCESS;  // uvc_mjpeg2rgb refuses it
  const auto *data = static_cast<const unsigned char *>(frame->data);
  if (data == nullptr || frame->data_bytes == 0) return UVC_ERROR_OTHER;
  // One handle per frame thread; that thread ends with its connection and takes the handle along.
  thread_local TjHandle decompressor(tjInitDecompress());
  if (!decompressor) return UVC_ERROR_NO_MEM;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decompressor.get(), data, frame->data_bytes, &width, &height, &subsampling,
                          &colorspace) != 0) {
    return UVC_ERROR_OTHER;
  }
  if (static_cast<uint32_t>(width) != frame->width || static_cast<uint32_t>(height) != frame->height) {
    return UVC_ERROR_INVALID_MODE;
  }
  if (!ends_with_eoi(data, frame->data_bytes)) return UVC_ERROR_OTHER;
  return UVC_SUCCESS;
}

void decode_and_deliver(uvc_frame_t *frame) {
  OwnedFrame rgb(uvc_allocate_frame(static_cast<size_t>(frame->width) * frame->height * 3));
  if (!rgb) {
    puts("unable to allocate bgr frame!");
    return;
  }
  uvc_error_t err = check_jpeg(frame);
  if (err == UVC_SUCCESS) err = uvc_mjpeg2rgb(frame, rgb.get());
  if (err != UVC_SUCCESS) {
    puts("unable to uvc_mjpeg2rgb!");
    uvc_perror(err, "uvc_mjpeg2rgb");
    return;
  }
  swap_red_blue(rgb.get());
  rgb->frame_format = UVC_FRAME_FORMAT_BGR;
  if (FrameSink *sink = frame_sink.load(std::memory_order_acquire)) sink->take(rgb.release());
}

}  // namespace

void set_frame_sink(FrameSink *sink) { frame_sink.store(sink, std::memory_order_release); }

void swap_red_blue(uvc_frame_t *frame) {
  auto *rows = static_cast<unsigned char *>(frame->data);
  for (uint32_t y = 0; y < frame->height; ++y) {
    unsigned char *pixel = rows + y * frame->step;
    for (uint32_t x = 0; x < frame->width; ++x, pixel += 3) std::swap(pixel[0], pixel[2]);
  }
}

}  // namespace tarqen_demo

extern "C" void cb(uvc_frame_t *frame, void *) {
  try {
    tarqen_demo::decode_and_deliver(frame);
  } catch (const std::exception &e) {
    fprintf(stderr, "tarqen_cam_demo: frame dropped: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "tarqen_cam_demo: frame dropped\n");
  }
}
