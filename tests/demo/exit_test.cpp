// Every way the demo ends gives the camera back: the stream stopped, each interface given back to
// its kernel driver, the handle closed, and nothing left for the camera to report at exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "deadline.h"
#include "progress_lines.h"
#include "session.h"
#include "tarqen_cam.h"
#include "text.h"

namespace tarqen_test {
namespace {

// A pipe for the demo's standard output that the test reads only when it chooses, and closes, as
// `tarqen_cam_demo | head -1` does, or leaves full, as a reader that stopped reading does.
class OutputPipe {
 public:
  OutputPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // One page: little output fills it.
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~OutputPipe() {
    close_read_end();
    close_write_end();
  }
  OutputPipe(const OutputPipe &) = delete;
  OutputPipe &operator=(const OutputPipe &) = delete;

  int write_end() const { return fds_[1]; }
  // Once the demo holds its own copy: the pipe's far end is then the demo's alone.
  void close_write_end() { close_end(fds_[1]); }
  void close_read_end() { close_end(fds_[0]); }

  // Reads until `done` holds for everything read so far; false at the deadline or end of file.
  bool read_until(const std::function<bool(const std::string &)> &done) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done(text_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{fds_[0], POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      if (readable.revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Fills what room the pipe has left, so that the demo's next write blocks. Through a file
  // description of its own: non-blocking on the demo's would make its writes fail instead.
  void fill() {
    int fd = open(("/proc/self/fd/" + std::to_string(fds_[0])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const char byte = '.';
    while (write(fd, &byte, 1) == 1) {}
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
  }

  const std::string &text() const { return text_; }

 private:
  static void close_end(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  int fds_[2] = {-1, -1};
  std::string text_;
};

enum class Leave { kQuit, kEndOfInput, kStopThenQuit, kSignal, kSignalIgnoredAtStart, kOutputClosed };

struct WayOut {
  const char *name;
  Leave leave;
  int signal_number;  // kSignal, kSignalIgnoredAtStart
  int status;
};

std::ostream &operator<<(std::ostream &out, const WayOut &w) { return out << w.name; }

const WayOut kWaysOut[] = {
    {"Q", Leave::kQuit, 0, 0},
    {"EndOfInput", Leave::kEndOfInput, 0, 0},
    {"StopThenQ", Leave::kStopThenQuit, 0, 0},
    {"Interrupt", Leave::kSignal, SIGINT, 130},
    {"Terminate", Leave::kSignal, SIGTERM, 143},
    {"HangUp", Leave::kSignal, SIGHUP, 129},
    // nohup: the hang-up it ignores must stay ignored; q ends the demo.
    {"HangUpUnderNohup", Leave::kSignalIgnoredAtStart, SIGHUP, 0},
    {"OutputReaderGone", Leave::kOutputClosed, 0, 0},
};

class DemoExit : public DemoSession, public ::testing::WithParamInterface<WayOut> {};

// Catches a way out that leaves the camera streaming, claimed, without its kernel driver or open
// (a signal's default death, SIGPIPE), ends with another status than a shell expects, overrides a
// signal ignored at start, or leaves the camera something to report at exit.
TEST_P(DemoExit, GivesTheCameraBack) {
  const WayOut &way = GetParam();
  OutputPipe output;
  Descriptors descriptors;
  if (way.leave == Leave::kOutputClosed) descriptors.output = output.write_end();
  start({}, descriptors,
        way.leave == Leave::kSignalIgnoredAtStart ? std::vector<std::string>{"nohup"} : std::vector<std::string>{});
  output.close_write_end();
  wait_streaming();
  if (way.leave == Leave::kOutputClosed) {
    ASSERT_TRUE(output.read_until([](const std::string &out) { return count_of(out, kMenu) == 1; })) << output.text();
  } else {
    wait_menus(1);
  }

  switch (way.leave) {
    case Leave::kQuit: ASSERT_TRUE(demo().send("q")); break;
    case Leave::kEndOfInput: demo().close_input(); break;
    case Leave::kStopThenQuit:
      ASSERT_TRUE(demo().send("m"));
      ASSERT_TRUE(demo().wait_out([](const std::string &out) { return out.find("UVC exited\n") != std::string::npos; },
                                  kDeadline))
          << demo().out();
      ASSERT_TRUE(demo().send("q"));
      break;
    case Leave::kSignal: ASSERT_TRUE(demo().send_signal(way.signal_number)); break;
    case Leave::kSignalIgnoredAtStart:
      ASSERT_TRUE(demo().send_signal(way.signal_number));
      // A key answered after the signal shows the demo still running; then q.
      type("x", 2);
      ASSERT_TRUE(demo().send("q"));
      break;
    case Leave::kOutputClosed: output.close_read_end(); break;
  }
  std::optional<int> status = demo().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end; stderr:\n" << demo().err();
  EXPECT_EQ(*status, way.status) << demo().err();
  const std::vector<std::string> log = transcript();
  EXPECT_EQ(camera_given_back(log), "") << read_file(transcript_path());
  // libuvc took both interfaces from their kernel driver, so the check above saw them given back.
  for (const char *taken : {"detach 0", "detach 1"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), taken), log.end()) << "no \"" << taken << "\" in the transcript";
  }
  EXPECT_EQ(reports(demo().err(), headless_notice(preview_path())), "");
  if (way.leave != Leave::kOutputClosed) {
    EXPECT_EQ(progress_lines(demo().out()), kConnectionProgress);
  }
}

INSTANTIATE_TEST_SUITE_P(WaysOut, DemoExit, ::testing::ValuesIn(kWaysOut),
                         [](const auto &info) { return std::string(info.param.name); });

// One status report, always the same: the first poll raises its four events, later ones none.
const std::string kSteadyReport = "00070001000013880000000000000000";

// Catches a second interrupt that still waits for a camera connection that does not end: Ctrl-C
// twice must give the user the shell back at once.
TEST_F(DemoSession, SecondInterruptDuringTheWaitEndsAtOnce) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's _exit flushes every stream first, and so waits for the worker that holds
  // standard output's lock while its write blocks: only this build cannot end at once.
  GTEST_SKIP() << "ThreadSanitizer's _exit waits for the stream the worker is writing to";
#endif
  OutputPipe output;
  start({"TARQEN_VCAM_STATUS=" + kSteadyReport}, {{}, output.write_end()});
  output.close_write_end();
  wait_streaming();
  ASSERT_TRUE(output.read_until([](const std::string &out) {
    return out.find("print_status_callback: Whitebalance Value : 5000 \n") != std::string::npos;
  })) << output.text();
  // Nothing more is printed until the quit; the worker's "Done streaming." will block it between
  // stopping the stream and closing the camera.
  output.fill();
  ASSERT_TRUE(demo().send_signal(SIGINT));
  ASSERT_TRUE(wait_for_file(
      transcript_path(), [](const std::string &log) { return log.find("\nstream stop\n") != std::string::npos; },
      kDeadline))
      << read_file(transcript_path());
  ASSERT_TRUE(demo().send_signal(SIGINT));
  std::optional<int> status = demo().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end; stderr:\n" << demo().err();
  EXPECT_EQ(*status, 130) << demo().err();
  EXPECT_EQ(
      count_of(demo().err(), "tarqen_cam_demo: interrupted; quitting without waiting for the camera to be released\n"),
      1u)
      << demo().err();
}

struct StuckQuit {
  const char *name;
  int signal_number;
  // Sent again until the demo ends, as a user presses Ctrl-C again: two signals sent at once would
  // count as one, and the first changes nothing a test can see.
  bool repeated;
  int status;
  const char *line;
};

std::ostream &operator<<(std::ostream &out, const StuckQuit &q) { return out << q.name; }

const StuckQuit kStuckQuits[] = {
    {"SecondInterrupt", SIGINT, true, 130,
     "tarqen_cam_demo: interrupted; quitting without waiting for the camera to be released\n"},
    // Alone, it ends the demo once the demo has had the time a quit takes.
    {"TerminateAlone", SIGTERM, false, 143,
     "tarqen_cam_demo: not ended 10 s after the quit signal (the camera does not answer); quitting without "
     "waiting for the camera to be released\n"},
};

class StuckKey : public DemoSession, public ::testing::WithParamInterface<StuckQuit> {};

// Catches quit signals that cannot end a demo whose main thread waits on a camera request that
// never returns (key 0 reads the brightness): only SIGKILL would end it, and the test would reach
// its deadline.
TEST_P(StuckKey, QuitSignalsStillEndTheDemo) {
  start({"TARQEN_VCAM_FAIL=controls-hang"});
  wait_streaming();
  wait_menus(1);
  ASSERT_TRUE(demo().send("0"));
  ASSERT_TRUE(wait_for_file(
      transcript_path(), [](const std::string &log) { return log.find(" hang\n") != std::string::npos; }, kDeadline))
      << read_file(transcript_path());
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (bool first = true; !status && std::chrono::steady_clock::now() < deadline; first = false) {
    if (first || GetParam().repeated) demo().send_signal(GetParam().signal_number);
    status = demo().wait_exit(200ms);
  }
  ASSERT_TRUE(status.has_value()) << "the demo did not end; stderr:\n" << demo().err();
  EXPECT_EQ(*status, GetParam().status) << demo().err();
  EXPECT_EQ(count_of(demo().err(), GetParam().line), 1u) << demo().err();
}

INSTANTIATE_TEST_SUITE_P(Signals, StuckKey, ::testing::ValuesIn(kStuckQuits),
                         [](const auto &info) { return std::string(info.param.name); });

struct ArgumentCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out_starts;
  std::string err;
};

std::ostream &operator<<(std::ostream &out, const ArgumentCase &c) { return out << c.name; }

const ArgumentCase kArguments[] = {
    {"Help", {"--help"}, 0, "Usage: tarqen_cam_demo [--help] [--version]\n", ""},
    {"Version", {"--version"}, 0, std::string("tarqen_cam_demo ") + TARQEN_CAM_VERSION_STRING + "\n", ""},
    {"Unknown",
     {"--hepl"},
     2,
     "",
     "tarqen_cam_demo: unexpected argument '--hepl'\nUsage: tarqen_cam_demo [--help] [--version]\n"},
    {"HelpAndMore",
     {"--help", "now"},
     2,
     "",
     "tarqen_cam_demo: unexpected argument 'now'\nUsage: tarqen_cam_demo [--help] [--version]\n"},
};

class DemoArguments : public DemoSession, public ::testing::WithParamInterface<ArgumentCase> {};

// Catches --help or --version starting the demo (it would wait for keys until the test's
// deadline, with the camera open), a version that is not the library's, and a mistyped argument
// that is not refused.
TEST_P(DemoArguments, AnswerWithoutTheCamera) {
  std::vector<std::string> argv = {DEMO_PROGRAM};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  ChildProcess demo(argv, environment_without({"TARQEN_VCAM_LOG"}, {"TARQEN_VCAM_LOG=" + transcript_path()}));
  const std::optional<int> status = demo.wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end";
  EXPECT_EQ(*status, GetParam().status) << demo.err();
  EXPECT_EQ(demo.out().substr(0, GetParam().out_starts.size()), GetParam().out_starts) << demo.out();
  if (GetParam().out_starts.empty()) {
    EXPECT_EQ(demo.out(), "");
  }
  EXPECT_EQ(demo.err(), GetParam().err);
  EXPECT_EQ(read_file(transcript_path()), "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, DemoArguments, ::testing::ValuesIn(kArguments),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
