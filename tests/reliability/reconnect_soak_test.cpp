// Reconnect soak: a camera that leaves and comes back a thousand times in one process, with
// reconnecting on, leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "camera_test.h"
#include "captured_fd.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "process_figures.h"
#include "progress_lines.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {
namespace {

// Under qemu-arm every cycle costs tens of times more; a few hundred still run a 32-bit address
// space out if a thread and its stack stayed behind per loss.
#if defined(__arm__)
constexpr int kCycles = 300;
#else
constexpr int kCycles = 1000;
#endif
// Every so many cycles the camera comes back only once the worker waits for it: the look once a
// second, rather than the look at once after the teardown.
constexpr int kWaitedEvery = 50;

std::atomic<bool> back_at_once{true};

// The connection events, counted rather than kept: a record that grew per cycle would show in the
// heap figures.
struct Counted {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t events = 0;
  bool in_order = true;  // LOST, BACK, LOST, ...
};
Counted &counted = *new Counted;

// Brings the camera back inside the loss's report, before the worker has given the old connection
// up: its first look after the teardown then finds it, so a cycle costs no wait.
void counting_callback(QuorvaConnectionEvent event) {
  {
    std::lock_guard<std::mutex> lock(counted.mutex);
    if (event != (counted.events % 2 == 0 ? QUORVA_CAMERA_LOST : QUORVA_CAMERA_BACK)) counted.in_order = false;
    ++counted.events;
    counted.changed.notify_all();
  }
  if (event == QUORVA_CAMERA_LOST && back_at_once.load()) tarqen_vcam::replug();
}

bool wait_events(std::size_t count) {
  std::unique_lock<std::mutex> lock(counted.mutex);
  return counted.changed.wait_for(lock, kDeadline, [&] { return counted.events >= count; });
}

std::size_t events_so_far() {
  std::lock_guard<std::mutex> lock(counted.mutex);
  return counted.events;
}

struct Figures {
  std::size_t threads, fds, heap;
};

Figures measure() { return {thread_count(), fd_count(), heap_in_use()}; }

// One loss and return. A control call meets the empty bus, so the loss is noticed at once instead
// of at the next poll.
bool cycle(int i, CapturedFd &out) {
  tarqen_vcam::clear_transcript();
  const bool waited = i % kWaitedEvery == 0;
  back_at_once.store(!waited);
  const std::size_t events = events_so_far();
  const std::size_t frames = FrameCounter::instance().count();
  const std::size_t contexts = count_of(out.text(), "UVC initialized\n");
  tarqen_vcam::unplug();
  int16_t brightness = 0;
  quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
  if (waited) {
    if (!out.wait_for("UVC initialized\n", contexts + 1)) return false;
    tarqen_vcam::replug();
  }
  return wait_events(events + 2) && FrameCounter::instance().wait_for(frames + 1);
}

// A connection that streams, loses and gets back its camera `cycles` times, and is stopped.
bool run_connection(int first, int cycles, CapturedFd &out) {
  const std::size_t frames = FrameCounter::instance().count();
  quorva_startStreamming(FrameCounter::callback);
  if (!FrameCounter::instance().wait_for(frames + 1)) return false;
  for (int i = first; i < first + cycles; ++i) {
    if (!cycle(i, out)) {
      ADD_FAILURE() << "cycle " << i << "\n"
                    << out.text().substr(out.text().size() > 2000 ? out.text().size() - 2000 : 0);
      return false;
    }
  }
  return stop_and_wait();
}

// The progress lines of one connection of run_connection.
std::vector<std::string> connection_lines(int cycles) {
  std::vector<std::string> lines = {"UVC initialized", "Device found", "Device opened", "Streaming..."};
  for (int i = 0; i < cycles; ++i) {
    lines.insert(lines.end(), {kCameraLostLine, "Done streaming.", "Device closed", "UVC exited", "UVC initialized",
                               "Device found", "Device opened", "Streaming...", kCameraBackLine});
  }
  lines.insert(lines.end(), {"Done streaming.", "Device closed", "UVC exited"});
  return lines;
}

using ReconnectSoak = CameraTest;

// Catches what a lost connection leaves behind, a thousand times over: the library's event thread,
// libuvc's frame thread or the worker not joined (an unjoined thread per loss exhausts a 32-bit
// address space within a few hundred), descriptors, heap (transfers freed by neither libuvc nor the camera after
// NO_DEVICE, a context or handle per connection), and handles, transfers, references, claims or
// contexts left in the camera; and a loss or return that is not reported once each, in order.
TEST_F(ReconnectSoak, ThousandLossesAndReturnsLeaveThreadsDescriptorsHeapAndCameraAsTheyWere) {
  ASSERT_EQ(thread_count(), threads_at_start()) << "the arena limit must come before any other thread";
  limit_malloc_to_one_arena();
  quorva_setReconnect(true);
  quorva_setConnectionCallback(counting_callback);
  // A connection with one cycle of each kind first: the first loss and wait allocate what stays for
  // the process's life. The figures are taken with no connection running, so that no thread of one
  // is counted.
  ASSERT_TRUE(run_connection(0, 2, out()));
  const ThreadIds threads_before = thread_ids();
  const Figures before = measure();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_connection(2, kCycles, out()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The last connection's threads can still be listed a moment after their joins.
  wait_until([&] { return threads_started_since(threads_before).empty(); });
  const ThreadIds left_behind = threads_started_since(threads_before);
  const Figures after = measure();
  const tarqen_vcam::Counters camera = tarqen_vcam::counters();

  std::vector<std::string> expected = connection_lines(2);
  const std::vector<std::string> soak = connection_lines(kCycles);
  expected.insert(expected.end(), soak.begin(), soak.end());
  const std::vector<std::string> lines = progress_lines(take_stdout());
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
  EXPECT_EQ(events_so_far(), 2u * (kCycles + 2));
  EXPECT_TRUE(counted.in_order) << "the losses and returns were not reported in turn";
  std::printf(
      "reconnect soak: %d losses and returns in %.1f s (%d waited for): threads %zu -> %zu, fds %zu -> %zu, "
      "heap bytes %zu -> %zu; camera contexts %d, handles %d, transfers %d, refs %d, claims %d\n",
      kCycles, seconds, kCycles / kWaitedEvery, before.threads, after.threads, before.fds, after.fds, before.heap,
      after.heap, camera.contexts, camera.open_handles, camera.live_transfers, camera.device_refs,
      camera.claimed_interfaces);

  EXPECT_TRUE(left_behind.empty()) << "threads left behind: " << ::testing::PrintToString(left_behind);
  EXPECT_EQ(after.fds, before.fds);
  // Allocator bookkeeping, which varies from run to run with the threads' caches (up to 9 KB seen
  // over the thousand cycles in the normal build, 1 KB in the sanitizer builds); a transfer's,
  // frame's or context's size per loss would show a thousand times over.
  EXPECT_LE(after.heap, before.heap + 16384);
  quorva_setConnectionCallback(ConnectionEvents::callback);
  quorva_setReconnect(false);
}

}  // namespace
}  // namespace tarqen_test
