// Teardown under fire: operations on four threads while a fifth starts and stops the connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "camera_test.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {
namespace {

// Transcript lines that name a request while the camera has no handle open, i.e. a request sent
// through a handle that was already closed (or never opened).
std::vector<std::string> requests_without_a_handle(const std::vector<std::string> &lines) {
  std::vector<std::string> stray;
  int open = 0;
  for (const std::string &line : lines) {
    if (line == "open") ++open;
    if (line == "close") --open;
    if (line.rfind("ctrl ", 0) == 0 && open <= 0) stray.push_back(line);
  }
  return stray;
}

using TeardownUnderFire = CameraTest;

// Catches an operation that uses the device handle while the worker closes it (a use after free
// under AddressSanitizer, a race under ThreadSanitizer, a request logged after "close"), one that
// blocks forever behind a stop or a start (a caller thread that never finishes its loop), and a
// start/stop sequence that deadlocks with callers in the middle of an exchange.
TEST_F(TeardownUnderFire, OperationsOnFourThreadsWhileAnotherStartsAndStopsFiftyTimes) {
  constexpr int kCycles = 50;

  std::atomic<bool> done{false};
  std::atomic<int> finished{0};
  std::atomic<long> calls[4] = {};
  const auto hammer = [&](int which) {
    int16_t word = 0;
    int16_t ev = 0;
    uint8_t firmware[8];
    bool flag = false;
    long n = 0;
    while (!done.load()) {
      switch (which) {
        case 0:  // standard controls
          quorva_getBrightness(&word, n % 4);
          quorva_setContrast(static_cast<uint16_t>(n % 101));
          quorva_getAutoWhiteBalance(&flag, QUORVA_QUERY_CURRENT);
          break;
        case 1:  // vendor commands
          quorva_startFocus();
          quorva_setAutoExposureLock(n % 2 == 0);
          quorva_setExposure(static_cast<int16_t>(1 + n % 15));
          quorva_getFirmwareVersion(firmware);
          break;
        case 2:  // status queries on a caller's thread
          quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
          break;
        default:  // everything mixed, through the name-dispatched reader too
          quorva_getUVCProperty("getFocusValue", &word, QUORVA_QUERY_CURRENT);
          quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
          quorva_setFocus(static_cast<uint8_t>(n % 2), static_cast<uint16_t>(n % 1024));
          quorva_Retrieve_all_xu();
          break;
      }
      ++n;
      calls[which] = n;
      // Pacing, not settling: four callers flat out would starve the rest of the suite on a
      // two-core machine, and a few thousand calls per connection race the close just as well.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ++finished;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(hammer, t);

  std::vector<std::string> stray;
  std::atomic<bool> cycles_done{false};
  std::atomic<int> cycles_ok{0};
  std::thread starter([&] {
    for (int i = 0; i < kCycles; ++i) {
      tarqen_vcam::clear_transcript();
      const long before = calls[2].load();
      quorva_startStreamming(FrameCounter::callback);
      // Each connection lives until the callers got some exchanges through it.
      if (!tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline)) break;
      if (!wait_until([&] { return calls[2].load() >= before + 3; })) break;
      // Every other connection is stopped from inside its poll loop, the rest while the stream is
      // still starting: the close then meets the callers at both points of the worker's life.
      if (i % 2 == 1 && !out().wait_for("Streaming...\n", static_cast<std::size_t>(i + 1))) break;
      if (!stop_and_wait()) break;
      const std::vector<std::string> lines = requests_without_a_handle(tarqen_vcam::transcript());
      stray.insert(stray.end(), lines.begin(), lines.end());
      ++cycles_ok;
    }
    cycles_done = true;
  });

  // Fifty connections take under a minute; the bound stays inside CTest's timeout so that a stuck thread is
  // named below rather than the process killed.
  const bool cycled = wait_until([&] { return cycles_done.load(); }, kDeadline * 4);
  done = true;
  const bool returned = wait_until([&] { return finished.load() == 4; });
  if (!cycled || !returned) {
    // A thread stuck in the library cannot be joined; end here with what is known.
    std::fprintf(stderr, "stuck: cycles %d of %d, caller threads finished %d of 4\n", cycles_ok.load(), kCycles,
                 finished.load());
    std::fflush(stderr);
    std::_Exit(1);
  }
  starter.join();
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(cycles_ok.load(), kCycles);
  EXPECT_TRUE(stray.empty()) << ::testing::PrintToString(stray);
  for (int t = 0; t < 4; ++t) EXPECT_GT(calls[t].load(), kCycles) << "thread " << t;
  EXPECT_EQ(count_of(stdout_text(), "UVC exited\n"), static_cast<std::size_t>(kCycles));
}

}  // namespace
}  // namespace tarqen_test
