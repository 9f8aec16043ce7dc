/*
 * Counts frames as libuvc delivers them and lets a test on another thread wait for a given total.
 * Each static callback finds its recorder, through instance() or the user pointer, and passes
 * record() a lambda that stores what is to be kept. The lambda and the count share one lock, so
 * once wait_for() returns true the getters, which copy under that lock, already hold those frames'
 * data.
 */
#include "frame_recorders.h"

namespace tarqen_test {

std::size_t FrameCount::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool FrameCount::wait_for(std::size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_ >= total; });
}

FrameCounter &FrameCounter::instance() {
  static auto *recorder = new FrameCounter;
  return *recorder;
}

void FrameCounter::callback(uvc_frame_t *, void *) {
  instance().record([] {});
}

FrameSizeRecorder &FrameSizeRecorder::instance() {
  static auto *recorder = new FrameSizeRecorder;
  return *recorder;
}

void FrameSizeRecorder::callback(uvc_frame_t *frame, void *user) {
  FrameSizeRecorder &self = instance();
  self.record([&] {
    self.users_.push_back(user);
    self.sizes_.emplace_back(frame->width, frame->height);
  });
}

std::vector<void *> FrameSizeRecorder::user_pointers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_;
}

std::vector<std::pair<uint32_t, uint32_t>> FrameSizeRecorder::sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizes_;
}

void FrameCopyRecorder::callback(uvc_frame_t *frame, void *self) {
  auto *recorder = static_cast<FrameCopyRecorder *>(self);
  const auto *bytes = static_cast<const std::uint8_t *>(frame->data);
  // The pixels are copied before record() takes the lock, so a reader waits only for the move into
  // the list.
  CopiedFrame copy{std::vector<std::uint8_t>(bytes, bytes + frame->data_bytes), frame->width, frame->height,
                   frame->frame_format, frame->sequence};
  recorder->record([&] { recorder->frames_.push_back(std::move(copy)); });
}

std::vector<CopiedFrame> FrameCopyRecorder::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

}  // namespace tarqen_test
