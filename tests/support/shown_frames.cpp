/*
 * Sinks that own each frame they are given: one stores it for the test, the other checks its size
 * and frees it.
 */
#include "shown_frames.h"

namespace tarqen_test {

void ShownFrameKeeper::take(uvc_frame_t *bgr) {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.emplace_back(bgr);
}

std::vector<OwnedFrame> ShownFrameKeeper::take_all() {
  std::vector<OwnedFrame> all;
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping empties the keeper under the lock without copying frames.
  all.swap(frames_);
  return all;
}

void ShownFrameCounter::take(uvc_frame_t *bgr) {
  if (bgr->width == width_ && bgr->height == height_ && bgr->data_bytes >= std::size_t{width_} * height_ * 3) {
    ++whole_;
  }
  uvc_free_frame(bgr);
}

}  // namespace tarqen_test
