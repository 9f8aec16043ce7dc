// The camera connection: the worker thread's steps, its messages, its failures, stopping and
// restarting, and the one-shot format query.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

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

enum class Dump { kNone, kZero, kNegotiated };

struct FailureCase {
  const char *name;
  const char *knob;  // nullptr: no knob
  const char *knob_value;
  int width, height;
  std::vector<std::string> out;
  Dump dump;
  std::vector<std::string> err_after_dump;
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

class ConnectionFailureTest : public CameraTest, public ::testing::WithParamInterface<FailureCase> {};

// Interfaces the transcript shows taken from their kernel driver and not given back, as "N N ...".
std::string interfaces_left_detached(const std::vector<std::string> &transcript) {
  std::map<std::string, int> detached;
  for (const std::string &line : transcript) {
    if (line.rfind("detach ", 0) == 0) ++detached[line.substr(7)];
    if (line.rfind("attach ", 0) == 0) --detached[line.substr(7)];
  }
  std::string left;
  for (const auto &[interface, count] : detached) {
    if (count > 0) left += (left.empty() ? "" : " ") + interface;
  }
  return left;
}

// Catches a wrong message, tag or order on a failed connection, a step that is not undone (leaked
// handle, reference or context, an interface left without its kernel driver: libuvc's close gives
// back only the control interface, so a stream refused after negotiation must give back the
// streaming one itself), and devh left pointing at a closed handle.
TEST_P(ConnectionFailureTest, PrintsMessagesInOrderAndReleasesEverything) {
  const FailureCase &c = GetParam();
  std::optional<tarqen_vcam::ScopedKnob> knob;
  if (c.knob != nullptr) knob.emplace(c.knob, c.knob_value);
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, c.width, c.height, 30);

  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(FrameSizeRecorder::callback);
  const bool ended = quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
  const std::vector<std::string> err_lines = lines_of(err.take());
  const std::vector<std::string> out_lines = lines_of(out.take());
  ASSERT_TRUE(ended);

  EXPECT_EQ(out_lines, c.out);
  std::vector<std::string> rest = err_lines;
  if (c.dump != Dump::kNone) {
    const std::vector<std::string> labels = stream_control_labels();
    ASSERT_GE(err_lines.size(), labels.size()) << ::testing::PrintToString(err_lines);
    const std::vector<std::string> dump(err_lines.begin(), err_lines.begin() + labels.size());
    if (c.dump == Dump::kZero) {
      EXPECT_EQ(dump, zero_ctrl_dump());
    } else {
      for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(dump[i].rfind(labels[i] + ": ", 0), 0u) << dump[i];
      }
      EXPECT_EQ(dump[1], "bFormatIndex: 1") << "the dump is of the negotiated block";
    }
    rest.assign(err_lines.begin() + labels.size(), err_lines.end());
  }
  EXPECT_EQ(rest, c.err_after_dump);

  EXPECT_EQ(devh.load(), nullptr);
  EXPECT_EQ(FrameSizeRecorder::instance().count(), 0u);
  EXPECT_EQ(interfaces_left_detached(tarqen_vcam::transcript()), "")
      << ::testing::PrintToString(tarqen_vcam::transcript());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectionFailureTest,
    ::testing::Values(FailureCase{"NoCamera",
                                  "TARQEN_VCAM_PRESENT",
                                  "0",
                                  800,
                                  600,
                                  {"UVC initialized", "UVC exited"},
                                  Dump::kNone,
                                  {"uvc_find_device: No such device (-4)"}},
                      FailureCase{"OpenDenied",
                                  "TARQEN_VCAM_FAIL",
                                  "open",
                                  800,
                                  600,
                                  {"UVC initialized", "Device found", "UVC exited"},
                                  Dump::kNone,
                                  {"uvc_open: Access denied (-3)"}},
                      FailureCase{"UnofferedStreamSetting",
                                  nullptr,
                                  nullptr,
                                  1920,
                                  1080,
                                  {"UVC initialized", "Device found", "Device opened", "Device closed", "UVC exited"},
                                  Dump::kZero,
                                  {"get_mode: Invalid mode (-51)"}},
                      FailureCase{"CommitRefused",
                                  "TARQEN_VCAM_FAIL",
                                  "commit",
                                  800,
                                  600,
                                  {"UVC initialized", "Device found", "Device opened", "Device closed", "UVC exited"},
                                  Dump::kNegotiated,
                                  {"attempt to claim already-claimed interface 1", "start_streaming: Pipe (-9)"}}),
    CaseName());

struct SettingCase {
  const char *name;
  bool set;
  std::string stream_line;
};

std::ostream &operator<<(std::ostream &os, const SettingCase &c) { return os << c.name; }

class StreamSettingTest : public CameraTest, public ::testing::WithParamInterface<SettingCase> {};

// Catches stream settings that never reach the negotiation, and wrong initial settings.
TEST_P(StreamSettingTest, ReachesTheNegotiation) {
  if (GetParam().set) quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30);
  start(GetParam().stream_line);
  ASSERT_TRUE(FrameSizeRecorder::instance().wait_for(1));
  const auto size = FrameSizeRecorder::instance().sizes().front();
  EXPECT_EQ(GetParam().stream_line,
            "stream start MJPEG " + std::to_string(size.first) + "x" + std::to_string(size.second) + " 30");
}

INSTANTIATE_TEST_SUITE_P(Settings, StreamSettingTest,
                         ::testing::Values(SettingCase{"Set1024x768", true, "stream start MJPEG 1024x768 30"},
                                           SettingCase{"Default800x600", false, "stream start MJPEG 800x600 30"}),
                         CaseName());

using StreamingTest = CameraTest;

// Catches frames not reaching the caller's callback, or arriving with another user pointer.
TEST_F(StreamingTest, FramesReachTheCallbackWithUserPointer12345) {
  start();
  ASSERT_TRUE(FrameSizeRecorder::instance().wait_for(3));
  for (void *user : FrameSizeRecorder::instance().user_pointers()) {
    EXPECT_EQ(user, reinterpret_cast<void *>(12345));
  }
}

// Catches a poll that runs although the stop came before the loop (the flag must be tested before
// the first sleep). The worker is held at its first line of output, written into a full pipe,
// until the stop has been asked for.
TEST_F(StreamingTest, StopBeforeTheLoopRunsNoStatusQuery) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t filler = 0;
  const std::string block(4096, 'x');
  for (std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
    ssize_t n;
    while ((n = write(fds[1], block.data(), size)) > 0) filler += static_cast<std::size_t>(n);
  }
  fcntl(fds[1], F_SETFL, 0);

  quorva_startStreamming(FrameSizeRecorder::callback);
  quorva_stopStreamming();

  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  const bool ended = quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_TRUE(ended);

  ASSERT_GE(text.size(), filler);
  EXPECT_EQ(lines_of(text.substr(filler)), kConnectionProgress);
  EXPECT_TRUE(status_query_lines().empty()) << ::testing::PrintToString(status_query_lines());
  EXPECT_TRUE(tarqen_vcam::wait_for_line("stream stop", kDeadline));
}

// Catches a stop that cuts the poll's sleep short without the one query it owes, or a poll that
// goes on after the stop; and checks the teardown messages and their order.
TEST_F(StreamingTest, StopDuringTheSleepRunsOneMoreQueryThenTearsDown) {
  CapturedFd out(STDOUT_FILENO);
  start();
  // The sleep shows nothing, but the status requests around it do: the worker reads a report,
  // delivers its events, tests the flag and only then sleeps a whole second before the next
  // request. A stop a quarter of a second after a report arrived, with the next request not yet
  // there, falls inside that sleep; a test thread held up for longer tries again at the next poll.
  std::size_t at_stop = 0;
  const bool stopped = wait_until([&] {
    // A poll adds its request and its report; an even count means the last poll read its report.
    const std::size_t seen = status_query_lines().size();
    std::size_t reported = 0;
    std::chrono::steady_clock::time_point reported_at;
    const bool report_arrived = wait_until([&] {
      const std::size_t lines = status_query_lines().size();
      if (lines <= seen || lines % 2 != 0) return false;
      reported = lines;
      reported_at = std::chrono::steady_clock::now();
      return true;
    });
    if (!report_arrived) return false;
    std::this_thread::sleep_until(reported_at + 250ms);
    if (status_query_lines().size() != reported) return false;
    quorva_stopStreamming();
    at_stop = reported;
    return true;
  });
  ASSERT_TRUE(stopped) << "no report arrived";
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
  EXPECT_EQ(lines_of(out.take()), kConnectionProgress);

  const std::vector<std::string> queries = status_query_lines();
  ASSERT_EQ(queries.size(), at_stop + 2) << "one query after the stop: " << ::testing::PrintToString(queries);
  EXPECT_EQ(queries[at_stop], "ctrl 21 01 0e00 0600 16 010f0000000000000000000000000000 16");
  EXPECT_EQ(queries[at_stop + 1].rfind("ctrl a1 81 0f00 0600 16 ", 0), 0u);

  // The slot reads as empty after "Device closed": a focus trigger reaches nothing.
  EXPECT_EQ(devh.load(), nullptr);
  tarqen_vcam::clear_transcript();
  quorva_startFocus();
  EXPECT_TRUE(ctrl_lines().empty());
}

// Catches a restart that reuses the old libuvc context (libuvc 0.0.6 then delivers no frame) or
// that leaves the stop flag set.
TEST_F(StreamingTest, RestartAfterUvcExitedStreamsAgain) {
  start();
  ASSERT_TRUE(FrameSizeRecorder::instance().wait_for(1));
  finish();
  const std::size_t before = FrameSizeRecorder::instance().count();
  tarqen_vcam::clear_transcript();

  CapturedFd out(STDOUT_FILENO);
  start();
  EXPECT_TRUE(FrameSizeRecorder::instance().wait_for(before + 3));
  finish();
  EXPECT_EQ(lines_of(out.take()), kConnectionProgress);
}

// Catches a teardown that hangs or skips a step once the camera has left the bus, a failed query
// after the unplug that is taken as a report, a loss met by a caller's query that is not taken for
// one, and a lost connection that still sends requests.
TEST_F(StreamingTest, UnplugWhileStreamingStillTearsDownInOrder) {
  CapturedFd out(STDOUT_FILENO);
  start_parked();
  const std::size_t events = EventRecorder::instance().events().size();
  ASSERT_TRUE(quorva_cameraConnected());
  tarqen_vcam::unplug();
  int16_t ev = 0;
  quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(ev, 7) << "the exposure of the report before the unplug";
  EXPECT_EQ(EventRecorder::instance().events().size(), events);
  EXPECT_FALSE(quorva_cameraConnected()) << "the failed query did not show the camera gone";
  tarqen_vcam::clear_transcript();
  int16_t brightness = -100;
  quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
  quorva_setContrast(10);
  EXPECT_EQ(brightness, -100);
  EXPECT_EQ(tarqen_vcam::transcript(), std::vector<std::string>{}) << "requests sent to a camera known gone";
  finish();
  tarqen_vcam::replug();
  EXPECT_EQ(lines_of(out.take()), kLostConnectionProgress);
}

struct StartedCase {
  const char *name;
  const char *knob;  // nullptr: no knob
  const char *knob_value;
  int width, height;
  bool streams;
};

std::ostream &operator<<(std::ostream &os, const StartedCase &c) { return os << c.name; }

class WaitStartedTest : public CameraTest, public ::testing::WithParamInterface<StartedCase> {};

// Catches a wait that reports a connection that never streamed, one that holds its caller for the
// whole timeout when the worker has already given up (the timeout here is 49 days: only the test's
// own deadline ends such a wait), and a true before the camera was sending.
TEST_P(WaitStartedTest, AnswersAsSoonAsTheConnectionStreamsOrFailed) {
  const StartedCase &c = GetParam();
  std::optional<tarqen_vcam::ScopedKnob> knob;
  if (c.knob != nullptr) knob.emplace(c.knob, c.knob_value);
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, c.width, c.height, 30);
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(FrameSizeRecorder::callback);

  std::atomic<bool> answered{false};
  bool started = false;
  std::vector<std::string> transcript_then;
  std::thread waiter([&] {
    started = quorva_waitStreammingStarted(UINT32_MAX);
    transcript_then = tarqen_vcam::transcript();
    answered = true;
  });
  const bool in_time = wait_until([&] { return answered.load(); });
  if (!in_time) quorva_stopStreamming();
  waiter.join();
  ASSERT_TRUE(in_time) << "the wait outlasted the connection";
  EXPECT_EQ(started, c.streams);
  const std::string stream_line =
      "stream start MJPEG " + std::to_string(c.width) + "x" + std::to_string(c.height) + " 30";
  EXPECT_EQ(std::count(transcript_then.begin(), transcript_then.end(), stream_line), c.streams ? 1 : 0);
  if (c.streams) {
    EXPECT_TRUE(quorva_waitStreammingStarted(0)) << "asked again while streaming";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WaitStartedTest,
                         ::testing::Values(StartedCase{"Streaming", nullptr, nullptr, 800, 600, true},
                                           StartedCase{"NoCamera", "TARQEN_VCAM_PRESENT", "0", 800, 600, false},
                                           StartedCase{"OpenDenied", "TARQEN_VCAM_FAIL", "open", 800, 600, false},
                                           StartedCase{"UnofferedStreamSetting", nullptr, nullptr, 1920, 1080, false},
                                           StartedCase{"CommitRefused", "TARQEN_VCAM_FAIL", "commit", 800, 600, false}),
                         CaseName());

// Catches a wait that blocks when nothing was started, and one that still says true after the
// connection has ended.
TEST_F(WaitStartedTest, FalseAtOnceWithoutARunningWorker) {
  std::atomic<bool> answered{false};
  bool before = true;
  bool after = true;
  std::thread waiter([&] {
    before = quorva_waitStreammingStarted(UINT32_MAX);
    answered = true;
  });
  const bool in_time = wait_until([&] { return answered.load(); });
  if (!in_time) {
    quorva_startStreamming(FrameSizeRecorder::callback);
    quorva_stopStreamming();
  }
  waiter.join();
  ASSERT_TRUE(in_time) << "waited with no worker";
  EXPECT_FALSE(before);

  CapturedFd out(STDOUT_FILENO);
  start();
  finish();
  std::thread again([&] { after = quorva_waitStreammingStarted(UINT32_MAX); });
  again.join();
  EXPECT_FALSE(after);
}

// Where the worker's progress lines went and from which threads.
struct ProgressLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};
ProgressLines progress_lines;

void record_progress(const char *line) {
  std::lock_guard<std::mutex> lock(progress_lines.mutex);
  progress_lines.lines.emplace_back(line);
  progress_lines.threads.push_back(std::this_thread::get_id());
}

struct ProgressCase {
  const char *name;
  bool routed;
  bool camera;
  std::vector<std::string> lines;
  std::string err;  // standard error after the stream control block, if any
};

std::ostream &operator<<(std::ostream &os, const ProgressCase &c) { return os << c.name; }

class ProgressTest : public CameraTest, public ::testing::WithParamInterface<ProgressCase> {};

// Catches progress lines that miss the caller's progress callback or also reach standard output,
// lines held in standard output's buffer (read here while the connection still runs), a callback
// called on another thread than the worker's that produced the line, and error reports that move
// away from standard error.
TEST_P(ProgressTest, LinesGoToTheCallbackOrFlushedToStandardOutput) {
  const ProgressCase &c = GetParam();
  std::optional<tarqen_vcam::ScopedKnob> absent;
  if (!c.camera) absent.emplace("TARQEN_VCAM_PRESENT", "0");
  if (c.routed) quorva_setProgressCallback(record_progress);
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(FrameSizeRecorder::callback);
  const std::vector<std::string> opening(c.lines.begin(), c.lines.end() - (c.camera ? 3 : 0));
  if (c.camera) {
    ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
    const std::vector<std::string> so_far = c.routed ? std::vector<std::string>{} : opening;
    EXPECT_EQ(lines_of(out.text()), so_far) << "standard output while streaming";
  }
  finish();
  const std::string printed = out.take();
  const std::vector<std::string> errors = lines_of(err.take());
  quorva_setProgressCallback(nullptr);

  std::lock_guard<std::mutex> lock(progress_lines.mutex);
  if (c.routed) {
    EXPECT_EQ(printed, "");
    EXPECT_EQ(progress_lines.lines, c.lines);
    ASSERT_FALSE(progress_lines.threads.empty());
    for (const std::thread::id &thread : progress_lines.threads) {
      EXPECT_NE(thread, std::this_thread::get_id());
      EXPECT_EQ(thread, progress_lines.threads.front()) << "every line comes from the worker";
    }
  } else {
    EXPECT_EQ(lines_of(printed), c.lines);
    EXPECT_TRUE(progress_lines.lines.empty());
  }
  if (c.camera) {
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("bmHint: ", 0), 0u) << "the stream control block";
  } else {
    EXPECT_EQ(errors, std::vector<std::string>{c.err});
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgressTest,
                         ::testing::Values(ProgressCase{"StreamingToCallback", true, true, kConnectionProgress, ""},
                                           ProgressCase{"StreamingToStandardOutput", false, true, kConnectionProgress,
                                                        ""},
                                           ProgressCase{"NoCameraToCallback",
                                                        true,
                                                        false,
                                                        {"UVC initialized", "UVC exited"},
                                                        "uvc_find_device: No such device (-4)"},
                                           ProgressCase{"NoCameraToStandardOutput",
                                                        false,
                                                        false,
                                                        {"UVC initialized", "UVC exited"},
                                                        "uvc_find_device: No such device (-4)"}),
                         CaseName());

void throwing_progress(const char *line) {
  if (std::strcmp(line, "Device found") == 0) throw std::runtime_error("progress failed");
  record_progress(line);
}

// Catches an exception from the progress callback that unwinds the worker (the connection then
// never streams, or ends the process).
TEST_F(ProgressTest, ExceptionFromTheCallbackIsReportedAndTheConnectionGoesOn) {
  quorva_setProgressCallback(throwing_progress);
  CapturedFd err(STDERR_FILENO);
  start();
  finish();
  quorva_setProgressCallback(nullptr);
  EXPECT_EQ(count_of(err.take(), "progress callback: progress failed\n"), 1u);
  std::vector<std::string> expected = kConnectionProgress;
  expected.erase(expected.begin() + 1);
  std::lock_guard<std::mutex> lock(progress_lines.mutex);
  EXPECT_EQ(progress_lines.lines, expected);
}

// ---- Where the stream control block goes ----

struct DiagnosticsCase {
  const char *name;
  std::optional<QuorvaDiagnostics> route;  // none: the default
  int width, height;                       // 1920x1080 is not offered, so the negotiation fails
  std::vector<std::string> progress;       // with "BLOCK" where the stream control block comes
  std::vector<std::string> err;            // the same for standard error
};

std::ostream &operator<<(std::ostream &os, const DiagnosticsCase &c) { return os << c.name; }

const std::string kBlock = "BLOCK";
const std::vector<std::string> kStreamedWithBlock = {
    "UVC initialized", "Device found",    "Device opened", kBlock,
    "Streaming...",    "Done streaming.", "Device closed", "UVC exited"};

// `lines` with the stream control block at its place replaced by "BLOCK"; the block is its twelve
// lines in uvc_print_stream_ctrl's order, and a negotiation refused before any request (no size
// matched) shows the zeroed block.
std::vector<std::string> with_block_marked(const std::vector<std::string> &lines, bool refused) {
  const std::vector<std::string> labels = stream_control_labels();
  std::vector<std::string> marked;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(labels.front() + ": ", 0) != 0 || i + labels.size() > lines.size()) {
      marked.push_back(lines[i]);
      continue;
    }
    const std::vector<std::string> block(lines.begin() + i, lines.begin() + i + labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) {
      EXPECT_EQ(block[k].rfind(labels[k] + ": ", 0), 0u) << block[k];
    }
    if (refused) {
      EXPECT_EQ(block, zero_ctrl_dump());
    }
    marked.push_back(kBlock);
    i += labels.size() - 1;
  }
  return marked;
}

class DiagnosticsTest : public CameraTest, public ::testing::WithParamInterface<DiagnosticsCase> {};

// Catches a block that stays on standard error when it is routed or dropped, one that leaves the
// demo's standard error by default, one cut into lines wrongly or out of place among the progress
// lines, and error reports that follow it away from standard error.
TEST_P(DiagnosticsTest, TheStreamControlBlockGoesWhereTheRouteSays) {
  const DiagnosticsCase &c = GetParam();
  if (c.route) {
    ASSERT_TRUE(quorva_setDiagnostics(*c.route));
  }
  quorva_setProgressCallback(record_progress);
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, c.width, c.height, 30);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(FrameSizeRecorder::callback);
  const bool refused = c.width == 1920;
  if (!refused) {
    ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
  }
  finish();
  const std::vector<std::string> errors = lines_of(err.take());
  quorva_setProgressCallback(nullptr);
  EXPECT_EQ(with_block_marked(errors, refused), c.err);
  std::lock_guard<std::mutex> lock(progress_lines.mutex);
  EXPECT_EQ(with_block_marked(progress_lines.lines, refused), c.progress);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DiagnosticsTest,
    ::testing::Values(
        DiagnosticsCase{
            "StandardErrorByDefault", std::nullopt, 800, 600, kConnectionProgress, {kBlock, kClaimAgainLine}},
        DiagnosticsCase{
            "StandardError", QUORVA_DIAGNOSTICS_STDERR, 800, 600, kConnectionProgress, {kBlock, kClaimAgainLine}},
        DiagnosticsCase{"Progress", QUORVA_DIAGNOSTICS_PROGRESS, 800, 600, kStreamedWithBlock, {kClaimAgainLine}},
        DiagnosticsCase{"Dropped", QUORVA_DIAGNOSTICS_NONE, 800, 600, kConnectionProgress, {kClaimAgainLine}},
        DiagnosticsCase{"ProgressWhenRefused",
                        QUORVA_DIAGNOSTICS_PROGRESS,
                        1920,
                        1080,
                        {"UVC initialized", "Device found", "Device opened", kBlock, "Device closed", "UVC exited"},
                        {"get_mode: Invalid mode (-51)"}}),
    CaseName());

using DiagnosticsSettingTest = CameraTest;

// Catches a route that an unknown value replaces (the block would then go nowhere or anywhere).
TEST_F(DiagnosticsSettingTest, AnUnknownRouteIsRefusedAndTheRouteKept) {
  ASSERT_TRUE(quorva_setDiagnostics(QUORVA_DIAGNOSTICS_NONE));
  EXPECT_FALSE(quorva_setDiagnostics(static_cast<QuorvaDiagnostics>(3)));
  EXPECT_FALSE(quorva_setDiagnostics(static_cast<QuorvaDiagnostics>(-1)));
  CapturedFd err(STDERR_FILENO);
  start();
  finish();
  EXPECT_EQ(lines_of(err.take()), std::vector<std::string>{kClaimAgainLine});
}

using FormatQueryTest = CameraTest;

// Catches a format list that points into the closed handle (read here after the call returned,
// which AddressSanitizer reports as a use after free), broken links, and lost interval tables.
TEST_F(FormatQueryTest, ReturnsADeepCopyThatOutlivesTheHandle) {
  CapturedFd out(STDOUT_FILENO);
  const uvc_format_desc_t *head = quorva_getStreamFormat();
  EXPECT_EQ(out.take(), "") << "the format query prints no progress";
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(devh.load(), nullptr);

  std::vector<std::string> seen;
  const uvc_format_desc_t *tail = nullptr;
  for (const uvc_format_desc_t *format = head; format != nullptr; format = format->next) {
    if (format != head) {
      EXPECT_EQ(format->prev->next, format);
    }
    tail = format;
    const uvc_frame_desc_t *last = nullptr;
    for (const uvc_frame_desc_t *frame = format->frame_descs; frame != nullptr; frame = frame->next) {
      EXPECT_EQ(frame->parent, format);
      if (frame != format->frame_descs) {
        EXPECT_EQ(frame->prev->next, frame);
      }
      last = frame;
      std::string entry = std::string(format->bDescriptorSubtype == UVC_VS_FORMAT_MJPEG ? "MJPEG" : "other") + " " +
                          std::to_string(frame->wWidth) + "x" + std::to_string(frame->wHeight);
      ASSERT_NE(frame->intervals, nullptr);
      for (const uint32_t *interval = frame->intervals; *interval != 0; ++interval) {
        entry += " " + std::to_string(10000000 / *interval);
      }
      seen.push_back(entry);
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(format->frame_descs->prev, last) << "utlist: head->prev is the tail";
  }
  EXPECT_EQ(head->prev, tail);
  EXPECT_EQ(seen, (std::vector<std::string>{"MJPEG 640x480 30 15", "MJPEG 800x600 30 15", "MJPEG 1024x768 30 15",
                                            "MJPEG 1280x720 30 15", "other 640x480 30 15"}));

  // The next call replaces the copy; the new one is just as complete.
  const uvc_format_desc_t *again = quorva_getStreamFormat();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->frame_descs->wWidth, 640);
}

// Catches a missing message or a leaked context when the camera is absent, and a format query that
// disturbs devh.
TEST_F(FormatQueryTest, NoCameraReturnsNullAfterTheFindError) {
  tarqen_vcam::ScopedKnob absent("TARQEN_VCAM_PRESENT", "0");
  CapturedFd err(STDERR_FILENO);
  EXPECT_EQ(quorva_getStreamFormat(), nullptr);
  EXPECT_EQ(err.take(), "uvc_find_device: No such device (-4)\n");
  EXPECT_EQ(devh.load(), nullptr);
}

// Catches a message on the open failure path (there is none) and a leaked reference.
TEST_F(FormatQueryTest, OpenDeniedReturnsNullSilently) {
  tarqen_vcam::ScopedKnob denied("TARQEN_VCAM_FAIL", "open");
  CapturedFd err(STDERR_FILENO);
  EXPECT_EQ(quorva_getStreamFormat(), nullptr);
  EXPECT_EQ(err.take(), "");
}

}  // namespace
}  // namespace tarqen_test
