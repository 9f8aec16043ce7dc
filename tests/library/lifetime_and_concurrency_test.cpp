// Concurrency and lifetime: operations racing the close, callbacks that call back into the
// library, starting while a worker runs, reclaiming workers, and ending the process.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "camera_fixture.h"
#include "captured_fd.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "process_figures.h"
#include "progress_lines.h"
#include "text.h"

namespace tarqen_test {
namespace {

// Checks that `lines` are `block` said `times` over, naming the first line that differs.
void expect_repeated(const std::vector<std::string> &lines, const std::vector<std::string> &block, std::size_t times) {
  ASSERT_EQ(lines.size(), block.size() * times);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], block[i % block.size()]) << "line " << i;
  }
}

// Starts and at once stops `cycles` times; true once the last worker has ended.
bool start_and_stop(int cycles) {
  for (int i = 0; i < cycles; ++i) {
    quorva_startStreamming(FrameSizeRecorder::callback);
    quorva_stopStreamming();
  }
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

// Checks that every worker (and libuvc thread) the cycles started was reclaimed: no thread the
// process did not have before them is left, once the last ones have left the kernel's list.
void expect_no_thread_started_since(const ThreadIds &before) {
  EXPECT_TRUE(wait_until([&] { return threads_started_since(before).empty(); }))
      << "threads left behind: " << ::testing::PrintToString(threads_started_since(before));
}

// Unit 6 answers the request just made: no other unit-6 request may come between a status or
// firmware request and its reply.
void expect_unit6_exchanges_whole(const std::vector<std::string> &lines) {
  std::string awaited;
  std::size_t exchanges = 0;
  for (const std::string &line : lines) {
    // "ctrl TT RR VVVV IIII LEN DATA RESULT"
    if (line.rfind("ctrl ", 0) != 0 || line.compare(16, 4, "0600") != 0) continue;
    const std::string call = line.substr(5, 10);
    const std::string data = line.substr(line.find(' ', 21) + 1, 4);
    if (!awaited.empty()) {
      EXPECT_EQ(call, awaited) << "interleaved: " << line;
      awaited.clear();
      ++exchanges;
    } else if (call == "a1 81 0f00" || call == "a1 81 0200") {
      ADD_FAILURE() << "reply without its request: " << line;
    } else if (call == "21 01 0e00" && data == "010f") {
      awaited = "a1 81 0f00";
    } else if (call == "21 01 0100") {
      awaited = "a1 81 0200";
    }
  }
  EXPECT_GT(exchanges, 0u);
}

using HandleRaceTest = CameraTest;

// Catches an operation that reads devh and then uses the handle while the worker closes it (a use
// after free under AddressSanitizer, a data race under ThreadSanitizer, and a control request after
// the camera saw the handle close).
TEST_F(HandleRaceTest, OperationsRacingTheCloseNeverUseAClosedHandle) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 3;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    tarqen_vcam::clear_transcript();
    start();
    std::atomic<bool> done{false};
    std::atomic<int> iterations[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int16_t word = 0;
        int16_t ev = 0;
        uint8_t firmware[8];
        bool flag = false;
        while (!done.load()) {
          switch ((iterations[t].load() + t) % 7) {
            case 0: quorva_getBrightness(&word, QUORVA_QUERY_CURRENT); break;
            case 1: quorva_setContrast(60); break;
            case 2: quorva_startFocus(); break;
            case 3: quorva_getFirmwareVersion(firmware); break;
            case 4: quorva_getExposure(&ev, QUORVA_QUERY_CURRENT); break;
            case 5: quorva_getFocus(&flag, QUORVA_QUERY_CURRENT); break;
            case 6: quorva_setExposure(7); break;
          }
          ++iterations[t];
        }
      });
    }
    auto all_reached = [&](int n) {
      return [&, n] {
        for (auto &i : iterations) {
          if (i.load() < n) return false;
        }
        return true;
      };
    };
    EXPECT_TRUE(wait_until(all_reached(20)));
    quorva_stopStreamming();
    EXPECT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
    int after[kThreads];
    for (int t = 0; t < kThreads; ++t) after[t] = iterations[t].load();
    EXPECT_TRUE(wait_until([&] {
      for (int t = 0; t < kThreads; ++t) {
        if (iterations[t].load() < after[t] + 20) return false;
      }
      return true;
    }));
    done = true;
    for (std::thread &thread : threads) thread.join();

    const std::vector<std::string> lines = tarqen_vcam::transcript();
    std::size_t last_close = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "close") last_close = i;
    }
    ASSERT_LT(last_close, lines.size());
    for (std::size_t i = last_close; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].rfind("ctrl ", 0), 0u) << "after the close: " << lines[i];
    }
    expect_unit6_exchanges_whole(tarqen_vcam::transcript());
  }
}

// A status callback that calls back into the library. On the worker thread it does so once, then
// holds the worker (as EventRecorder's parking does) so that the caller's own query below is the
// one that raises the next event.
struct Reentrant {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id main_thread;
  bool worker_done = false;
  bool main_done = false;
  bool released = false;
  int16_t ev = 0;
  int16_t brightness = -1;
};
Reentrant reentrant;
thread_local int reentrant_depth = 0;

void reentrant_callback(const char *, int16_t) {
  if (reentrant_depth > 0) return;
  ++reentrant_depth;
  int16_t ev = 0;
  int16_t brightness = -1;
  uint8_t firmware[8];
  quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
  quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
  quorva_getFirmwareVersion(firmware);
  quorva_setExposure(7);
  quorva_Retrieve_all_xu();
  --reentrant_depth;

  std::unique_lock<std::mutex> lock(reentrant.mutex);
  if (std::this_thread::get_id() == reentrant.main_thread) {
    reentrant.main_done = true;
    reentrant.changed.notify_all();
    return;
  }
  if (reentrant.worker_done) return;
  reentrant.worker_done = true;
  reentrant.ev = ev;
  reentrant.brightness = brightness;
  reentrant.changed.notify_all();
  reentrant.changed.wait(lock, [] { return reentrant.released; });
}

void release_reentrant() {
  std::lock_guard<std::mutex> lock(reentrant.mutex);
  reentrant.released = true;
  reentrant.changed.notify_all();
}

class ReentrantCallbackTest : public CameraTest {
 protected:
  void TearDown() override {
    release_reentrant();
    CameraTest::TearDown();
  }
};

// Catches events delivered while the library holds its unit-6 lock or the handle (the callback
// then deadlocks on its first call back into the library), on the worker's poll and on the
// caller's own query.
TEST_F(ReentrantCallbackTest, StatusCallbackMayCallTheLibraryOnEitherThread) {
  reentrant.main_thread = std::this_thread::get_id();
  quorva_setStatusCallback(reentrant_callback);
  quorva_startStreamming(FrameSizeRecorder::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
  {
    std::unique_lock<std::mutex> lock(reentrant.mutex);
    ASSERT_TRUE(reentrant.changed.wait_for(lock, kDeadline, [] { return reentrant.worker_done; }))
        << "the poll's callback never got through its calls";
    EXPECT_EQ(reentrant.ev, 7);
    EXPECT_EQ(reentrant.brightness, 0);
  }

  // Focus switched to manual: the next report's focus mode changes, so this query raises an event.
  tarqen_vcam::set_control_value(2, 0x08, 0);
  int16_t ev = 0;
  quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(ev, 7);
  std::lock_guard<std::mutex> lock(reentrant.mutex);
  EXPECT_TRUE(reentrant.main_done);
}

// A frame callback that uses controls while the worker stops the stream.
std::atomic<int> frame_controls{0};
void controlling_frame_callback(uvc_frame_t *, void *) {
  int16_t v = 0;
  quorva_getBrightness(&v, QUORVA_QUERY_CURRENT);
  quorva_getExposure(&v, QUORVA_QUERY_CURRENT);
  ++frame_controls;
}

// Catches a stop that holds a lock of the library while libuvc joins the frame thread: a frame
// callback inside a control operation then never returns and the stop hangs.
TEST_F(ReentrantCallbackTest, FrameCallbackMayUseControlsWhileTheStreamStops) {
  quorva_startStreamming(controlling_frame_callback);
  ASSERT_TRUE(wait_until([] { return frame_controls.load() >= 3; }));
  quorva_stopStreamming();
  EXPECT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
}

// A C++ status callback that throws on its first event.
std::atomic<int> throwing_calls{0};
void throwing_callback(const char *, int16_t) {
  if (throwing_calls++ == 0) throw std::runtime_error("callback failed");
}

using ThrowingCallbackTest = CameraTest;

// Catches an exception from the status callback that unwinds the worker's poll loop: the handle is
// then closed while devh still names it, and the stream is never stopped in order.
TEST_F(ThrowingCallbackTest, ExceptionFromThePollsCallbackLeavesTheConnectionRunning) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_setStatusCallback(throwing_callback);
  quorva_startStreamming(FrameSizeRecorder::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
  ASSERT_TRUE(wait_until([] { return throwing_calls.load() >= 2; })) << "the poll stopped";
  EXPECT_NE(devh.load(), nullptr);
  finish();
  EXPECT_EQ(devh.load(), nullptr);
  EXPECT_EQ(lines_of(out.take()), kConnectionProgress);
  const std::string errors = err.take();
  EXPECT_NE(errors.find("status callback: callback failed\n"), std::string::npos) << errors;
}

using DoubleStartTest = CameraTest;

// Catches a second worker created while one runs (two workers sharing devh), and a refusal that
// says nothing.
TEST_F(DoubleStartTest, StartWithoutAStopIsRefusedWithOneLine) {
  CapturedFd out(STDOUT_FILENO);
  start();
  {
    CapturedFd err(STDERR_FILENO);
    quorva_startStreamming(FrameSizeRecorder::callback);
    EXPECT_EQ(err.take(), "quorva_startStreamming: already streaming; stop it first\n");
  }
  EXPECT_FALSE(quorva_waitStreammingEnded(0)) << "the first worker goes on";
  finish();
  EXPECT_EQ(lines_of(out.take()), kConnectionProgress);
  std::size_t starts = 0;
  for (const std::string &line : tarqen_vcam::transcript()) starts += line.rfind("stream start", 0) == 0;
  EXPECT_EQ(starts, 1u);
}

// Catches a start after a stop that does not wait for the previous worker: its cleared flag would
// cancel the stop, and two workers would run at once.
TEST_F(DoubleStartTest, StartAfterAStopWaitsForThePreviousWorker) {
  CapturedFd out(STDOUT_FILENO);
  start();
  tarqen_vcam::clear_transcript();
  quorva_stopStreamming();
  quorva_startStreamming(FrameSizeRecorder::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
  finish();
  expect_repeated(lines_of(out.take()), kConnectionProgress, 2);
  std::vector<std::string> stream_events;
  for (const std::string &line : tarqen_vcam::transcript()) {
    if (line.rfind("stream ", 0) == 0) stream_events.push_back(line);
  }
  EXPECT_EQ(stream_events, (std::vector<std::string>{"stream stop", "stream start MJPEG 800x600 30", "stream stop"}));
}

// Catches a start that waits without end for a stopped worker that does not end (here held in its
// status callback; in the field, stuck in libuvc): the caller hangs instead of being told.
TEST_F(DoubleStartTest, StartAfterAStopIsRefusedWhenThePreviousWorkerDoesNotEnd) {
  start_parked();
  quorva_stopStreamming();
  std::atomic<bool> returned{false};
  std::string refusal;
  std::thread starter([&] {
    CapturedFd err(STDERR_FILENO);
    quorva_startStreamming(FrameSizeRecorder::callback);
    refusal = err.take();
    returned = true;
  });
  const bool in_time = wait_until([&] { return returned.load(); });
  EventRecorder::instance().release();
  starter.join();
  ASSERT_TRUE(in_time) << "the start waited for the held worker";
  EXPECT_EQ(refusal, "quorva_startStreamming: the previous connection has not ended; not started\n");
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
  std::size_t starts = 0;
  for (const std::string &line : tarqen_vcam::transcript()) starts += line.rfind("stream start", 0) == 0;
  EXPECT_EQ(starts, 0u) << "no second connection";
}

// Catches workers that are never reclaimed (a thread left behind per start) and starts that
// overlap a running worker.
TEST_F(DoubleStartTest, ThousandStartStopCyclesLeaveNoThreadBehind) {
  tarqen_vcam::ScopedKnob absent("TARQEN_VCAM_PRESENT", "0");
  constexpr int kCycles = 1000;
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(FrameSizeRecorder::callback);
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
  const ThreadIds before = thread_ids();
  const std::size_t space = address_space_kb();
  ASSERT_GT(space, 0u);
  const bool ended = start_and_stop(kCycles);
  // Checked once the output is back: a failure reported while it is captured would be taken with it.
  const std::vector<std::string> lines = lines_of(out.take());
  err.take();
  ASSERT_TRUE(ended);
  expect_no_thread_started_since(before);
  // Unreclaimed workers would keep 1000 stacks (8 MiB each by default) mapped.
  EXPECT_LT(address_space_kb(), space + 512 * 1024);
  expect_repeated(lines, {"UVC initialized", "UVC exited"}, kCycles + 1);
}

// The same with real connections, which also start libuvc's own threads.
TEST_F(DoubleStartTest, StartStopCyclesWithTheCameraLeaveNoThreadBehind) {
  constexpr int kCycles = 20;
  CapturedFd out(STDOUT_FILENO);
  start();
  finish();
  const ThreadIds before = thread_ids();
  const bool ended = start_and_stop(kCycles);
  const std::vector<std::string> lines = lines_of(out.take());
  ASSERT_TRUE(ended);
  expect_no_thread_started_since(before);
  expect_repeated(lines, kConnectionProgress, kCycles + 1);
}

// Death tests: the child runs the test again from its start and ends the process itself, so it gets
// no capture and no teardown; the parent never starts a connection.
using ProcessExitTest = ::testing::Test;

// Catches a worker whose thread object ends the process abnormally when it is still running at
// exit (a joinable std::thread calls std::terminate).
TEST_F(ProcessExitTest, ProcessCanExitWhileTheWorkerRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        quorva_startStreamming(FrameSizeRecorder::callback);
        if (!tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Catches a failed thread creation that is ignored instead of ending the process with status 1.
TEST_F(ProcessExitTest, FailedThreadCreationExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A stack the size of the whole address space cannot be had, on 32 bits as on 64, so
        // pthread_create fails. A size the C library refuses would leave the default in force.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        const long page = sysconf(_SC_PAGESIZE);
        const std::size_t whole = std::numeric_limits<std::size_t>::max() / page * page;
        if (pthread_attr_setstacksize(&attr, whole) != 0 || pthread_setattr_default_np(&attr) != 0) std::_Exit(4);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        quorva_startStreamming(FrameSizeRecorder::callback);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Create pthread error!\n");
}

}  // namespace
}  // namespace tarqen_test
