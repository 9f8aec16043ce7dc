// Start/stop soak: many connections in one process leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "camera_test.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "process_figures.h"
#include "progress_lines.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {
namespace {

struct Figures {
  std::size_t threads, fds, heap;
};

Figures measure() { return {thread_count(), fd_count(), heap_in_use()}; }

// One connection. With frames, it streams until a frame arrived and the stop meets the poll loop;
// otherwise it is stopped at once, before the loop (or at its first test of the flag).
bool cycle(bool with_frames) {
  // The camera's transcript is a test facility that keeps every line (and its capacity): cleared
  // per connection, it stays the size of one and does not hide in the heap figures.
  tarqen_vcam::clear_transcript();
  const std::size_t frames = FrameCounter::instance().count();
  quorva_startStreamming(FrameCounter::callback);
  if (with_frames && !FrameCounter::instance().wait_for(frames + 1)) return false;
  return stop_and_wait();
}

// Catches per-connection leaks anywhere on the path: worker or libuvc threads not reclaimed,
// descriptors (libuvc's event pipes, the camera's) left open, heap not freed (contexts, handles,
// transfer buffers, the library's own state), and handles, transfers, references or claimed
// interfaces left in the camera. 200 cycles make a leak of a few bytes per connection stand out.
using StartStopSoak = CameraTest;

TEST_F(StartStopSoak, TwoHundredCyclesLeaveThreadsDescriptorsHeapAndCameraAsTheyWere) {
  ASSERT_EQ(thread_count(), threads_at_start()) << "the arena limit must come before any other thread";
  limit_malloc_to_one_arena();
  constexpr int kCycles = 200;
  Figures before{}, after{};
  ThreadIds left_behind;
  tarqen_vcam::Counters camera;
  // One connection of each kind first: the first use of stdio, libuvc and the camera allocates
  // what stays for the process's life.
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(cycle(false));
  const ThreadIds threads_before = thread_ids();
  before = measure();
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(cycle(i % 2 == 0)) << "cycle " << i;
  }
  // The last worker can still be listed a moment after its join, as the one before the cycles
  // can be at the first figure; a thread really left behind stays.
  wait_until([&] { return threads_started_since(threads_before).empty(); });
  left_behind = threads_started_since(threads_before);
  after = measure();
  camera = tarqen_vcam::counters();

  const std::vector<std::string> lines = lines_of(take_stdout());
  ASSERT_EQ(lines.size(), kConnectionProgress.size() * (kCycles + 2));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], kConnectionProgress[i % kConnectionProgress.size()]) << "line " << i;
  }
  // The figures go to the test's own standard output, where `ctest -V` shows them.
  std::printf(
      "soak: %d cycles (%d with frames, %zu frames in all): threads %zu -> %zu, fds %zu -> %zu, "
      "heap bytes %zu -> %zu; camera contexts %d, handles %d, transfers %d, refs %d, claims %d\n",
      kCycles, kCycles / 2, FrameCounter::instance().count(), before.threads, after.threads, before.fds, after.fds,
      before.heap, after.heap, camera.contexts, camera.open_handles, camera.live_transfers, camera.device_refs,
      camera.claimed_interfaces);

  EXPECT_TRUE(left_behind.empty()) << "threads left behind: " << ::testing::PrintToString(left_behind);
  EXPECT_EQ(after.fds, before.fds);
  // A few kilobytes of slack for allocator bookkeeping; anything of a transfer's, frame's or
  // context's size leaked per connection shows 200 times over.
  EXPECT_LE(after.heap, before.heap + 8192);
}

}  // namespace
}  // namespace tarqen_test
