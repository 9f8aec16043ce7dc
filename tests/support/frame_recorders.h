#pragma once

#include <libuvc/libuvc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "deadline.h"

namespace tarqen_test {

// Frame recorders: libuvc frame callbacks (uvc_frame_callback_t) for the tests that stream. Each
// member of the family counts the frames and waits for them the same way, and is named for what it
// keeps besides the count. Recorders that the library's callback feeds are process-wide and never
// destroyed: libuvc's frame thread may still deliver while a test ends the process.
class FrameCount {
 public:
  std::size_t count() const;
  // Waits until `total` frames arrived in all.
  bool wait_for(std::size_t total, std::chrono::milliseconds timeout = kDeadline) const;

 protected:
  FrameCount() = default;
  ~FrameCount() = default;
  // Runs `keep` and counts the frame, under the recorder's lock.
  template <typename Keep>
  void record(Keep &&keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep();
    ++count_;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;  // guards the count and what a recorder keeps
  mutable std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Keeps nothing per frame, so that a long run's heap figures show only what the library holds.
class FrameCounter : public FrameCount {
 public:
  static FrameCounter &instance();
  static void callback(uvc_frame_t *frame, void *user);
};

// Keeps each frame's width and height and the user pointer it came with.
class FrameSizeRecorder : public FrameCount {
 public:
  static FrameSizeRecorder &instance();
  static void callback(uvc_frame_t *frame, void *user);
  std::vector<void *> user_pointers() const;
  std::vector<std::pair<uint32_t, uint32_t>> sizes() const;

 private:
  std::vector<void *> users_;
  std::vector<std::pair<uint32_t, uint32_t>> sizes_;
};

// A frame as libuvc delivered it, copied out of libuvc's buffer.
struct CopiedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width;
  std::uint32_t height;
  uvc_frame_format format;
  std::uint32_t sequence;
};

// Keeps a copy of every frame. Streams started on libuvc directly pass the recorder itself as the
// callback's user pointer.
class FrameCopyRecorder : public FrameCount {
 public:
  static void callback(uvc_frame_t *frame, void *self);
  std::vector<CopiedFrame> frames() const;

 private:
  std::vector<CopiedFrame> frames_;
};

}  // namespace tarqen_test
