// Stand-ins for the display: frame sinks (tarqen_demo::FrameSink) that take the blue-green-red
// frames the demo's frame callback `cb` hands over, named for what they keep. take() runs on
// libuvc's frame thread, or on the test's own when the test calls `cb` itself.
#pragma once

#include <libuvc/libuvc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "preview_frame.h"

namespace tarqen_test {

struct FrameFree {
  void operator()(uvc_frame_t *frame) const { uvc_free_frame(frame); }
};
using OwnedFrame = std::unique_ptr<uvc_frame_t, FrameFree>;

// Keeps every frame until the test takes them.
class ShownFrameKeeper final : public tarqen_demo::FrameSink {
 public:
  void take(uvc_frame_t *bgr) override;
  // The frames kept so far, which the keeper then no longer holds.
  std::vector<OwnedFrame> take_all();

 private:
  std::mutex mutex_;  // guards frames_
  std::vector<OwnedFrame> frames_;
};

// Keeps only the number of whole frames of one size (every byte of width * height pixels there)
// and frees each frame at once, so that a long stream costs no memory.
class ShownFrameCounter final : public tarqen_demo::FrameSink {
 public:
  ShownFrameCounter(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  void take(uvc_frame_t *bgr) override;
  std::size_t whole() const { return whole_.load(); }

 private:
  const std::uint32_t width_, height_;
  std::atomic<std::size_t> whole_{0};
};

}  // namespace tarqen_test
