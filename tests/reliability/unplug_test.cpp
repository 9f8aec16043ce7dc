// The camera leaving the bus while it streams: the library and the demo keep working or stop
// cleanly, and a camera that comes back streams again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "support.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

namespace tarqen_reliability {
namespace {

const std::vector<std::string> kConnection = {"UVC initialized", "Device found", "Device opened", "Streaming...",
                                              "Done streaming.", "Device closed", "UVC exited"};

// The status request as the transcript shows it when the camera is gone.
const std::string kFailedStatusRequest = "ctrl 21 01 0e00 0600 16 010f0000000000000000000000000000 NO_DEVICE";

std::size_t lines_equal(const std::string &wanted) {
  std::size_t n = 0;
  for (const std::string &line : tarqen_vcam::transcript()) n += line == wanted;
  return n;
}

struct UnplugWay {
  const char *name;
  bool by_knob;  // the unplug=S fault, or the test interface's unplug()
};

std::ostream &operator<<(std::ostream &os, const UnplugWay &w) { return os << w.name; }

class UnplugWhileStreaming : public ::testing::TestWithParam<UnplugWay> {};

// Catches a worker that crashes or hangs when the camera vanishes (libuvc then sees every transfer
// complete with NO_DEVICE and every request fail), status queries that turn the failure into
// events or stale output, a stop that no longer ends the worker or loses its messages, resources
// left in the camera, and a library that cannot connect again once the camera is back.
TEST_P(UnplugWhileStreaming, WorkerStopsCleanlyAndAReplugStreamsAgain) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  EventRecorder::instance().reset(false);
  quorva_setStatusCallback(EventRecorder::callback);
  std::unique_ptr<tarqen_vcam::ScopedKnob> fault;
  if (GetParam().by_knob) fault = std::make_unique<tarqen_vcam::ScopedKnob>("TARQEN_VCAM_FAIL", "unplug=1.5");

  quorva_startStreamming(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::wait_for(1));
  // The first poll settles the caches from the model's report: ev 7, focus 0, mode 1, 5000 K.
  ASSERT_TRUE(EventRecorder::instance().wait_for_events(4));
  if (!GetParam().by_knob) tarqen_vcam::unplug();
  ASSERT_TRUE(tarqen_vcam::wait_for_line("unplug", kDeadline));
  const std::vector<Event> before = EventRecorder::instance().events();

  // The worker's own poll meets the empty bus at least once before the test queries.
  ASSERT_TRUE(wait_until([] { return lines_equal(kFailedStatusRequest) >= 1; }));
  quorva_Retrieve_all_xu();
  int16_t ev = -100;
  quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(ev, 7) << "the last value the camera reported";
  int16_t brightness = -100;
  quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(brightness, -100) << "written from a failed request";
  uint8_t firmware[8];
  std::memset(firmware, 0xEE, sizeof firmware);
  quorva_getFirmwareVersion(firmware);
  EXPECT_EQ(std::vector<uint8_t>(firmware, firmware + 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(EventRecorder::instance().events(), before) << "a failed status query raised events";

  ASSERT_TRUE(stop_and_wait()) << "the worker never ended after the unplug";
  EXPECT_EQ(lines_of(out.text()), kConnection);
  EXPECT_EQ(EventRecorder::instance().events(), before);
  const tarqen_vcam::Counters left = tarqen_vcam::counters();
  EXPECT_EQ(left.open_handles, 0);
  EXPECT_EQ(left.live_transfers, 0);
  EXPECT_EQ(left.device_refs, 0);
  EXPECT_EQ(left.claimed_interfaces, 0);
  EXPECT_EQ(left.contexts, 0);

  fault.reset();
  tarqen_vcam::replug();
  tarqen_vcam::clear_transcript();
  const std::size_t frames = FrameCounter::count();
  quorva_startStreamming(FrameCounter::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
  EXPECT_TRUE(FrameCounter::wait_for(frames + 3)) << "no frames after the replug";
  ASSERT_TRUE(stop_and_wait());
  std::vector<std::string> twice = kConnection;
  twice.insert(twice.end(), kConnection.begin(), kConnection.end());
  EXPECT_EQ(lines_of(out.text()), twice);
  EXPECT_EQ(tarqen_vcam::counters().open_handles, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnplugWhileStreaming,
                         ::testing::Values(UnplugWay{"TestInterface", false}, UnplugWay{"FaultKnob", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The demo program run as a user runs it on the virtual camera (scripts/demo --virtual preloads the
// virtual camera the same way), headless, keys through a pipe.
class DemoProcess {
 public:
  DemoProcess(const std::string &dir, const std::vector<std::string> &env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const int errfd = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(errfd, STDERR_FILENO);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(126);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("QT_QPA_PLATFORM");
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      execl(TARQEN_DEMO, TARQEN_DEMO, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~DemoProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(input_);
    close(output_);
  }

  void type(const std::string &keys) { ASSERT_EQ(write(input_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Reads standard output until `needle` has appeared, bounded.
  bool wait_for_output(const std::string &needle) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (output_text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(output_, buf, sizeof buf);
      if (n <= 0) return output_text_.find(needle) != std::string::npos;
      output_text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when the process has not ended within the deadline (or was killed).
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      // Keep the pipe drained so a chatty demo never blocks on a full pipe.
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = read(output_, buf, sizeof buf);
        if (n > 0) output_text_.append(buf, static_cast<std::size_t>(n));
      }
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string &output() const { return output_text_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string output_text_;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Catches a demo that crashes, hangs or exits with a failure when the camera is unplugged under
// it: after the unplug, `m` must still stop with the worker's messages and `q` end with status 0.
TEST(DemoUnplug, StopThenQuitAfterAnUnplugExitsZero) {
  char dir_template[] = "/tmp/tarqen_demo_unplug_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::vector<std::string> env = {"LD_PRELOAD=" TARQEN_VCAM_SO, "TARQEN_VCAM_FAIL=unplug=1",
                                  "TARQEN_VCAM_LOG=" + dir + "/transcript",
                                  "TARQEN_CAM_PREVIEW_FILE=" + dir + "/preview.jpg"};
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded camera comes ahead of the sanitizer runtime, which is loaded all the same.
  const char *asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  {
    DemoProcess demo(dir, env);
    ASSERT_TRUE(demo.wait_for_output("Streaming...")) << demo.output();
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/transcript").find("unplug\n") != std::string::npos; }))
        << read_file(dir + "/transcript");
    demo.type("m\n");
    ASSERT_TRUE(demo.wait_for_output("UVC exited")) << demo.output();
    demo.type("q\n");
    EXPECT_EQ(demo.wait_exit(), 0) << demo.output() << "\n--- stderr\n" << read_file(dir + "/stderr");
    const std::string out = demo.output();
    const std::size_t done = out.find("Done streaming.\n");
    const std::size_t closed = out.find("Device closed\n");
    const std::size_t exited = out.find("UVC exited\n");
    EXPECT_NE(done, std::string::npos) << out;
    EXPECT_LT(done, closed) << out;
    EXPECT_LT(closed, exited) << out;
  }
  for (const char *name : {"/transcript", "/stderr", "/preview.jpg"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarqen_reliability
