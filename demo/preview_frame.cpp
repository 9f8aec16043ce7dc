#include "preview_frame.h"

#include <turbojpeg.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  if (tjDecompressHeader3(decompressor.get(), data, frame->data_bytes, &width, &height, &subsampling, &colorspace) !=
      0) {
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

bool reuse_frame_memory() {
#if defined(__GLIBC__)
  // glibc maps a block of at least M_MMAP_THRESHOLD bytes with mmap and unmaps it on free, so each
  // frame's buffer would be fresh pages. After such a free the threshold rises by itself, but on
  // 32-bit only up to 512 KiB, below one 1024x768 frame (2.36 MB): there every frame faults its
  // pages in anew. A fixed threshold above any frame a camera sends (32 MiB: 4096x2160 is 26.5
  // MB) keeps frames on the heap, and a trim threshold above that keeps the freed frame's pages
  // there for the next one. Both would still miss libuvc's frame thread, which allocates from an
  // arena of its own whose heaps are at most 1 MiB on 32-bit and which falls back on mmap for
  // anything larger; one arena for all threads sends it to the main heap, which grows without
  // that limit. The demo's few threads do not contend for it.
  constexpr int kLargestFrame = 32 * 1024 * 1024;
  bool ok = mallopt(M_ARENA_MAX, 1) == 1;
  ok = mallopt(M_MMAP_THRESHOLD, kLargestFrame) == 1 && ok;
  ok = mallopt(M_TRIM_THRESHOLD, 2 * kLargestFrame) == 1 && ok;
  return ok;
#else
  return true;
#endif
}

void set_frame_sink(FrameSink *sink) { frame_sink.store(sink, std::memory_order_release); }

}  // namespace tarqen_demo

extern "C" void cb(uvc_frame_t *frame, void *) {
  try {
    tarqen_demo::FrameSink *sink = tarqen_demo::frame_sink.load(std::memory_order_acquire);
    if (sink != nullptr && sink->wants_camera_frames()) {
      sink->take_camera_frame(frame);
      return;
    }
    tarqen_demo::decode_and_deliver(frame);
  } catch (const std::exception &e) {
    fprintf(stderr, "tarqen_cam_demo: frame dropped: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "tarqen_cam_demo: frame dropped\n");
  }
}
