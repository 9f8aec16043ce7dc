// Callbacks that misbehave and callers that race: a throwing frame callback, status events from
// overlapping queries, stream settings changed while connections start, starts and stops from
// several threads, and a worker whose thread keeps receiving signals.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "camera_fixture.h"
#include "captured_fd.h"
#include "case_name.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "progress_lines.h"
#include "text.h"

namespace tarqen_test {
namespace {

std::string hex_report(const std::vector<uint8_t> &bytes) {
  std::string out;
  char byte[3];
  for (std::size_t i = 0; i < tarqen_cam::kStatusReportSize; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", i < bytes.size() ? bytes[i] : 0);
    out += byte;
  }
  return out;
}

std::size_t count_lines(const std::vector<std::string> &lines, const std::string &prefix) {
  std::size_t n = 0;
  for (const std::string &line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// ---- A frame callback that throws ----

std::atomic<int> frames_seen{0};

// Frames 3, 4 and 7 fail; 7 with something that is not a std::exception.
void failing_frame_callback(uvc_frame_t *, void *) {
  const int frame = ++frames_seen;
  if (frame == 3 || frame == 4) throw std::runtime_error("frame " + std::to_string(frame) + " failed");
  if (frame == 7) throw 7;
}

using FrameCallbackTest = CameraTest;

// Catches a frame callback's exception unwinding into libuvc's thread (the process ends with
// std::terminate), a report per failing frame instead of per run of failures, and a stream that
// stops delivering after a failure.
TEST_F(FrameCallbackTest, ExceptionsAreReportedOncePerRunAndTheStreamGoesOn) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(failing_frame_callback);
  ASSERT_TRUE(wait_until([] { return frames_seen.load() >= 12; })) << "the stream stopped";
  finish();
  EXPECT_EQ(lines_of(out.take()), kConnectionProgress);
  const std::string errors = err.take();
  EXPECT_EQ(count_of(errors, "frame callback: "), 2u) << errors;
  EXPECT_EQ(count_of(errors, "frame callback: frame 3 failed\n"), 1u) << errors;
  EXPECT_EQ(count_of(errors, "frame callback: unknown exception\n"), 1u) << errors;
}

// ---- Status events from nested and overlapping queries ----

// The events a callback saw, in the order the callbacks were entered.
struct SeenEvents {
  std::mutex mutex;
  std::vector<Event> events;
  std::atomic<bool> nested_once{false};
};
SeenEvents seen;

void record_seen(const char *name, int16_t value) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.events.push_back({name, value, false});
}

// On its first event, queries again from inside the callback.
void nesting_callback(const char *name, int16_t value) {
  record_seen(name, value);
  if (!seen.nested_once.exchange(true)) quorva_Retrieve_all_xu();
}

using EventOrderTest = CameraTest;

// Catches an outer query that delivers its remaining events after the events of a query made
// inside its callback: the callback then sees "FocusMode 0" and then "FocusMode 1", although the
// camera went from 1 to 0, and the last value it saw is not the cache's.
TEST_F(EventOrderTest, QueryInsideTheCallbackDeliversAfterWhatTheOuterOneOwed) {
  const std::string first = hex_report({0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x13, 0x88});
  const std::string second = hex_report({0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x13, 0x88});
  tarqen_vcam::ScopedKnob script("TARQEN_VCAM_STATUS", first + "," + second);
  quorva_setStatusCallback(nesting_callback);
  quorva_startStreamming(FrameCounter::callback);
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.events.size() >= 5;
  }));
  finish();
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.events, (std::vector<Event>{{"ev", 7, false},
                                             {"focusStatus", 0, false},
                                             {"FocusMode", 1, false},
                                             {"Whitebalance Value", 5000, false},
                                             {"FocusMode", 0, false}}));
  EXPECT_EQ(cache_AFType, 0);
}

// Slow on "ev", which comes before the white balance in every report: a query whose callback is
// still busy with its "ev" has its white-balance event overtaken by another thread's query.
void slow_exposure_callback(const char *name, int16_t value) {
  record_seen(name, value);
  if (std::strcmp(name, "ev") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Whether `part` is `whole` with some values left out, in the same order.
bool is_subsequence(const std::vector<int> &part, const std::vector<int> &whole) {
  std::size_t i = 0;
  for (int value : whole) {
    if (i < part.size() && part[i] == value) ++i;
  }
  return i == part.size();
}

// Catches events of one name delivered in another order than the cache took them, when queries
// on several threads overlap (two callers and the worker's poll), and a last delivered value that
// differs from the cache. The cache's order is read from the status reports in the transcript:
// the reads are made one at a time, in that order.
TEST_F(EventOrderTest, OverlappingQueriesDeliverEachNameInCacheOrder) {
  tarqen_vcam::set_control_value(3, 0x0B, 0);  // manual white balance: the report carries ours
  start();
  quorva_setStatusCallback(slow_exposure_callback);
  std::atomic<bool> done{false};
  std::atomic<int> queries{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      while (!done.load()) {
        quorva_Retrieve_all_xu();
        ++queries;
      }
    });
  }
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    // The exposure changes every fourth round, the white balance every round: the queries of the
    // rounds between see a white-balance change alone and deliver it at once.
    if (i % 4 == 0) quorva_setExposure(static_cast<int16_t>(2 + i / 4 % 2));
    tarqen_vcam::set_control_value(3, 0x0A, 3000 + 10 * (i % 50));
    // Spinning, not polling: a round must take less than the slow callback.
    const int before = queries.load();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (queries.load() < before + 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queries stopped";
      std::this_thread::yield();
    }
  }
  done = true;
  for (std::thread &caller : callers) caller.join();
  quorva_stopStreamming();
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));

  std::vector<int> cached;
  int kelvin_cache = -1;
  const std::string report_prefix = "ctrl a1 81 0f00 0600 16 ";
  for (const std::string &line : tarqen_vcam::transcript()) {
    if (line.rfind(report_prefix, 0) != 0 || line.size() < report_prefix.size() + 32) continue;
    const int kelvin = static_cast<int16_t>(std::stoi(line.substr(report_prefix.size() + 12, 4), nullptr, 16));
    if (kelvin >= 2200 && kelvin <= 7500 && kelvin != kelvin_cache) cached.push_back(kelvin_cache = kelvin);
  }
  std::vector<int> delivered;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (const Event &e : seen.events) {
      if (e.name == "Whitebalance Value") delivered.push_back(e.value);
    }
  }
  ASSERT_GT(cached.size(), 50u) << "the white balance hardly changed";
  EXPECT_TRUE(is_subsequence(delivered, cached)) << ::testing::PrintToString(delivered);
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back(), cache_wb_value);
  EXPECT_EQ(cached.back(), cache_wb_value);
}

// ---- Stream settings changed while connections start ----

using StreamSettingsRaceTest = CameraTest;

// Catches a negotiation that reads the settings while another thread writes them: a data race
// under ThreadSanitizer, and in any build a torn mix of two calls (1024x480 or 640x768, which the
// camera does not offer: "get_mode: Invalid mode").
TEST_F(StreamSettingsRaceTest, EachConnectionNegotiatesTheSettingsOfOneCall) {
  CapturedFd err(STDERR_FILENO);
  // One of the two from the start: the first negotiation may come before the setter's first call.
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 640, 480, 15);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0) {
        quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30);
      } else {
        quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 640, 480, 15);
      }
      // Dozens of calls during each negotiation, without keeping the worker off the lock for long.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto streams = [] {
    const std::vector<std::string> lines = tarqen_vcam::transcript();
    return count_lines(lines, "stream start MJPEG 1024x768 30") + count_lines(lines, "stream start MJPEG 640x480 15");
  };
  constexpr std::size_t kConnections = 20;
  for (std::size_t i = 0; i < kConnections; ++i) {
    quorva_startStreamming(FrameCounter::callback);
    const bool started = quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count()));
    // The camera starts sending a moment after the stream was started.
    const bool sent = started && wait_until([&] { return streams() == i + 1; });
    quorva_stopStreamming();
    const bool ended = quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
    EXPECT_TRUE(started && sent && ended)
        << "connection " << i << ": started " << started << ", the camera sent " << sent << ", ended " << ended;
    if (!started || !sent || !ended) break;
  }
  done = true;
  setter.join();
  const std::string errors = err.take();
  EXPECT_EQ(count_of(errors, "get_mode"), 0u) << errors;
  EXPECT_EQ(count_lines(tarqen_vcam::transcript(), "stream start"), kConnections);
}

// ---- Starts and stops from several threads ----

struct RestartCase {
  const char *name;
  bool stop_while_waiting;
  std::size_t connections;  // connections that stream after the first one
};

std::ostream &operator<<(std::ostream &os, const RestartCase &c) { return os << c.name; }

class RestartRaceTest : public CameraTest, public ::testing::WithParamInterface<RestartCase> {};

// Two threads start after one stop while the stopped worker is still held in its status callback.
// Catches the loser blocking for the whole five seconds and then being told "the previous
// connection has not ended" (the connection did end; the other caller's runs), and a stop made
// while the winner waits that the winner's start then undoes, launching a worker nobody asked for.
TEST_P(RestartRaceTest, LoserIsRefusedAtOnceAndALaterStopWins) {
  const RestartCase &c = GetParam();
  CapturedFd out(STDOUT_FILENO);
  start_parked();
  quorva_stopStreamming();
  CapturedFd err(STDERR_FILENO);
  std::atomic<int> returned{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 2; ++t) {
    starters.emplace_back([&] {
      quorva_startStreamming(FrameCounter::callback);
      ++returned;
    });
  }
  // The loser is told while the old worker is still held: it waits for nothing.
  const bool refused = err.wait_for("quorva_startStreamming: already streaming; stop it first\n") &&
                       wait_until([&] { return returned.load() >= 1; });
  const int returned_while_held = returned.load();
  if (c.stop_while_waiting) quorva_stopStreamming();
  EventRecorder::instance().release();
  for (std::thread &starter : starters) starter.join();
  ASSERT_TRUE(refused) << err.text();
  EXPECT_EQ(returned_while_held, 1);

  if (c.connections != 0) {
    ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
    quorva_stopStreamming();
  }
  EXPECT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())))
      << "a worker runs that nobody asked for";
  const std::string errors = err.take();
  EXPECT_EQ(count_of(errors, "quorva_startStreamming: "), 1u) << errors;
  EXPECT_EQ(count_lines(tarqen_vcam::transcript(), "stream start"), c.connections);
  const std::vector<std::string> printed = lines_of(out.take());
  EXPECT_EQ(printed.size(), kConnectionProgress.size() * (1 + c.connections)) << ::testing::PrintToString(printed);
}

INSTANTIATE_TEST_SUITE_P(Rows, RestartRaceTest,
                         ::testing::Values(RestartCase{"SecondStartRefused", false, 1},
                                           RestartCase{"LaterStopWins", true, 0}),
                         CaseName());

// ---- A worker that keeps receiving signals ----

std::atomic<pid_t> worker_tid{0};

void record_worker(const char *) { worker_tid = static_cast<pid_t>(syscall(SYS_gettid)); }

void ignore_signal(int) {}

using PollRateTest = CameraTest;

// Catches a poll period that a signal cuts short: with the worker thread receiving 100 signals a
// second, sleep(1) returns at each one and the camera is asked for its status 100 times a second.
// The window lasts 60 frames, which the camera paces at 30 a second: two seconds, or longer where
// the process is held back (an emulator on a busy machine). Polls a second apart fit into it once
// per whole second it took, plus one; its length is measured, not taken from the frames.
TEST_F(PollRateTest, SignalsDoNotShortenThePeriod) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  quorva_setProgressCallback(record_worker);
  start();
  quorva_setProgressCallback(nullptr);
  ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));

  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load()) {
      syscall(SYS_tgkill, getpid(), worker_tid.load(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto window_began = std::chrono::steady_clock::now();
  tarqen_vcam::clear_transcript();
  const std::uint64_t frames = tarqen_vcam::frames_sent();
  const bool window = wait_until([frames] { return tarqen_vcam::frames_sent() >= frames + 60; });
  const std::size_t polls = status_query_lines().size() / 2;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_began).count();
  done = true;
  signaller.join();
  finish();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(window) << "the camera stopped sending";
  EXPECT_LE(polls, static_cast<std::size_t>(seconds) + 1) << "in a window of " << seconds << " s";
}

}  // namespace
}  // namespace tarqen_test
