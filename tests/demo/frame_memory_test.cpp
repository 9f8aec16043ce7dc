// The frame buffers' memory in steady state. Each frame's RGB buffer is allocated and freed in the
// frame callback; unless the allocator keeps the pages the previous frame freed, every frame
// faults all of them in again, which on 32-bit glibc is what happens by default.
#include <gtest/gtest.h>
#include <libuvc/libuvc.h>
#include <sys/resource.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "colour_bars.h"
#include "preview_frame.h"
#include "test_support.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// Any picture will do: the buffer's size is what matters.
std::vector<std::uint8_t> grey_jpeg() {
  const std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3, 128);
  return tarqen_bars::encode_jpeg(rgb, kWidth, kHeight, tarqen_bars::Subsampling::k422, 85);
}

long faults_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Catches frame buffers that are fresh pages every frame: on 32-bit glibc a 1024x768 frame's
// buffer is mapped anew for each frame on libuvc's frame thread (577 page faults a frame) unless
// the allocator is set as the demo sets it at start-up.
TEST(FrameMemory, SteadyStateFramesFaultNoPagesIn) {
  if (tarqen_test::kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator serves the frames here, not the C library's";
  ASSERT_TRUE(tarqen_demo::reuse_frame_memory());
  std::vector<std::uint8_t> jpeg = grey_jpeg();
  uvc_frame_t frame{};
  frame.data = jpeg.data();
  frame.data_bytes = jpeg.size();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.frame_format = UVC_FRAME_FORMAT_MJPEG;

  constexpr int kFrames = 20;
  long faults = -1;
  // On a thread of its own, as libuvc's frame thread: glibc gives other threads arenas of their own.
  std::thread frame_thread([&] {
    for (int i = 0; i < 3; ++i) cb(&frame, nullptr);
    const long before = faults_of_this_thread();
    for (int i = 0; i < kFrames; ++i) cb(&frame, nullptr);
    faults = faults_of_this_thread() - before;
  });
  frame_thread.join();
  EXPECT_LT(faults, kFrames) << faults << " page faults in " << kFrames << " frames";
}

}  // namespace
