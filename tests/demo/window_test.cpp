// The preview window on a real X server: Xvfb, started by the test, the demo on the virtual
// camera, and a screenshot of the window "Test".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "deadline.h"
#include "pictures.h"
#include "scratch_dir.h"
#include "session.h"
#include "text.h"

namespace tarqen_test {
namespace {

// What a helper program printed, once it has ended with status 0; nothing otherwise.
std::optional<std::string> run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  ChildProcess tool(argv, env);
  std::optional<int> status = tool.wait_exit(kDeadline);
  if (status != 0) return std::nullopt;
  return tool.out();
}

// "NAME=options" with the sanitizer's options from the test's environment and a suppressions
// file for what Qt does (the sanitizer that is not in this build ignores the variable).
std::string with_suppressions(const char *name, const char *file) {
  const char *options = getenv(name);
  return std::string(name) + "=" + (options != nullptr ? std::string(options) + ":" : "") + "suppressions=" + file;
}

// The bar a pixel shows, when each channel is clearly on or off; -1 otherwise (Qt's grey margins
// and toolbar, the blurred edges between bars).
int bar_of(const std::uint8_t *bgr) {
  auto level = [](std::uint8_t v) { return v >= 215 ? 1 : v <= 40 ? 0 : -1; };
  int b = level(bgr[0]), g = level(bgr[1]), r = level(bgr[2]);
  if (b < 0 || g < 0 || r < 0) return -1;
  for (std::size_t i = 0; i < kBars.size(); ++i) {
    if (kBars[i].r / 255 == r && kBars[i].g / 255 == g && kBars[i].b / 255 == b) return static_cast<int>(i);
  }
  return -1;
}

// The colours of the runs, `min_run` to `max_run` pixels wide, along one row, left to right.
std::vector<int> runs_in_row(const Picture &shot, int y, int min_run, int max_run) {
  std::vector<int> runs;
  int x = 0;
  while (x < shot.width) {
    int bar = bar_of(shot.at(x, y));
    int end = x + 1;
    while (end < shot.width && bar_of(shot.at(end, y)) == bar) ++end;
    // The white bar may run on into a light margin of the window.
    if (bar >= 0 && end - x >= min_run && (bar == 0 || end - x <= max_run)) runs.push_back(bar);
    x = end;
  }
  return runs;
}

std::string describe(const std::vector<int> &runs) {
  std::string text;
  for (int bar : runs) text += std::string(text.empty() ? "" : ", ") + kBarNames[static_cast<std::size_t>(bar)];
  return text.empty() ? "nothing" : text;
}

// Looks for a row that crosses the seven coloured bars in their order (black joins the margin).
// Empty when found; otherwise what the middle row of the screenshot shows.
// Bars narrower than `min_run` or wider than `max_run` pixels are not seen.
std::string find_bars(const Picture &shot, int min_run, int max_run) {
  const std::vector<int> wanted = {0, 1, 2, 3, 4, 5, 6};
  for (int y = 0; y < shot.height; y += 4) {
    std::vector<int> runs = runs_in_row(shot, y, min_run, max_run);
    if (std::search(runs.begin(), runs.end(), wanted.begin(), wanted.end()) != runs.end()) return {};
  }
  std::vector<int> middle = runs_in_row(shot, shot.height / 2, min_run, max_run);
  return "no row shows the bars in order; the middle row shows " + describe(middle);
}

// Xvfb, started for the test, and the demo on it.
class DemoOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string runtime = dir_.path() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // -displayfd: Xvfb picks a free display number and prints it when it accepts connections.
    // -noreset: an X server resets when its last client leaves, and refuses a client that connects
    // meanwhile; the test's xdotool and import come and go while the demo connects, which then
    // found no display now and then on a loaded machine.
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                    "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                                           environment_without({}, {}));
    ASSERT_TRUE(xvfb_->wait_out([](const std::string &out) { return out.find('\n') != std::string::npos; }, kDeadline))
        << "Xvfb did not start: " << xvfb_->err();
    std::string display = ":" + xvfb_->out().substr(0, xvfb_->out().find('\n'));
    env_ = environment_without(
        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "LSAN_OPTIONS", "TSAN_OPTIONS",
         "TARQEN_VCAM_LOG", "TARQEN_VCAM_FRAMES", "TARQEN_VCAM_PRESENT", "TARQEN_VCAM_FAIL"},
        {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime,
         with_suppressions("LSAN_OPTIONS", WINDOW_LSAN_SUPPRESSIONS),
         with_suppressions("TSAN_OPTIONS", WINDOW_TSAN_SUPPRESSIONS), "TARQEN_VCAM_LOG=" + transcript_path()});
    const std::vector<std::string> more = preview_environment();
    env_.insert(env_.end(), more.begin(), more.end());
    demo_ = std::make_unique<ChildProcess>(std::vector<std::string>{DEMO_PROGRAM}, env_);
  }

  // Added to the demo's environment.
  virtual std::vector<std::string> preview_environment() const { return {}; }

  std::string transcript_path() const { return dir_.path() + "/vcam.log"; }

  // Empty once the window "Test" shows the bars, each `min_run` to `max_run` pixels wide;
  // otherwise what it showed last.
  std::string wait_for_bars(int min_run = 48, int max_run = std::numeric_limits<int>::max()) {
    std::string shot_path = dir_.path() + "/shot.ppm";
    std::string problem = "the window \"Test\" never appeared";
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!problem.empty() && std::chrono::steady_clock::now() < deadline) {
      if (const std::optional<int> status = demo_->wait_exit(0ms)) {
        return "the demo ended with status " + std::to_string(*status) +
               " before its window showed the bars; its standard error:\n" + demo_->err();
      }
      std::optional<std::string> ids = run_tool({"xdotool", "search", "--name", "^Test$"}, env_);
      for (const std::string &id : lines_of(ids.value_or(""))) {
        if (!run_tool({"import", "-window", id, "-depth", "8", "ppm:" + shot_path}, env_)) continue;
        Picture shot = decode_ppm(read_file(shot_path));
        if (shot.empty()) continue;
        problem = find_bars(shot, min_run, max_run);
        if (problem.empty()) break;
      }
      // The window may exist before its first picture is drawn; look again.
      if (!problem.empty()) std::this_thread::sleep_for(200ms);
    }
    if (problem.empty()) return problem;
    // Why the demo chose no window, or why the window failed, is a line of its own.
    for (const std::string &line : lines_of(demo_->err())) {
      if (line.rfind("tarqen_cam_demo: ", 0) == 0) problem += "\n" + line;
    }
    return problem;
  }

  ScratchDir dir_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> demo_;
};

// Catches a preview with red and blue in the camera's order (the red bar shows blue), a window
// that never appears or is not called "Test", and Qt objects left to be destroyed from another
// thread at exit (Qt's "QObject::" warnings).
TEST_F(DemoOnXvfb, ShowsTheBarsInTheirColoursAndClosesCleanly) {
  EXPECT_EQ(wait_for_bars(), "");
  ASSERT_TRUE(demo_->send("q"));
  std::optional<int> status = demo_->wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end after q";
  EXPECT_EQ(*status, 0) << demo_->err();
  EXPECT_EQ(demo_->err().find("QObject::"), std::string::npos) << demo_->err();
  EXPECT_EQ(demo_->err().find("no preview window"), std::string::npos) << demo_->err();
  EXPECT_NE(demo_->out().find(" skipped because the preview could not keep up\n"), std::string::npos) << demo_->out();
}

class ScaledWindow : public DemoOnXvfb, public ::testing::WithParamInterface<int> {
 protected:
  std::vector<std::string> preview_environment() const override {
    // Frames as fast as the camera can send them: more than any preview shows.
    return {"TARQEN_CAM_PREVIEW_SCALE=" + std::to_string(GetParam()), "TARQEN_VCAM_PACE=0"};
  }
};

// Catches the lean decode of a scaled window showing the wrong colours (red and blue in the
// camera's order), another size than asked for (a bar of 1024 / 8 / scale pixels), or nothing; and
// a demo that queues frames it cannot show, or does not count those it skips, or does not say at
// the end how many frames it showed and skipped.
TEST_P(ScaledWindow, ShowsTheBarsInTheirColoursAtThatScale) {
  const int bar_width = 1024 / 8 / GetParam();
  // The edges between bars blur over a few pixels.
  EXPECT_EQ(wait_for_bars(bar_width - 8, bar_width + 2), "");
  ASSERT_TRUE(demo_->send("q"));
  std::optional<int> status = demo_->wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end after q";
  EXPECT_EQ(*status, 0) << demo_->err();
  EXPECT_EQ(demo_->err().find("not shown"), std::string::npos) << demo_->err();
  const std::size_t at = demo_->out().find("tarqen_cam_demo: ");
  ASSERT_NE(at, std::string::npos) << demo_->out();
  unsigned long long shown = 0, skipped = 0;
  ASSERT_EQ(sscanf(demo_->out().c_str() + at, "tarqen_cam_demo: %llu frames shown, %llu skipped", &shown, &skipped), 2)
      << demo_->out();
  EXPECT_GT(shown, 0u);
  EXPECT_GT(skipped, 0u) << "an unpaced camera outran the window, and nothing was skipped";
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledWindow, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return "OneIn" + std::to_string(info.param); });

// Catches a lost display that ends the demo with the camera claimed: Qt ends the process with
// status 1 from inside its event loop when the X connection breaks, and the camera must still be
// given back on the way out.
TEST_F(DemoOnXvfb, LostDisplayEndsWithTheCameraGivenBack) {
  ASSERT_EQ(wait_for_bars(), "");
  ASSERT_TRUE(xvfb_->send_signal(SIGTERM));
  ASSERT_TRUE(xvfb_->wait_exit(kDeadline).has_value()) << "Xvfb did not end";
  std::optional<int> status = demo_->wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end without its display";
  EXPECT_EQ(*status, 1) << demo_->err();
  EXPECT_NE(demo_->err().find("The X11 connection broke"), std::string::npos) << demo_->err();
  EXPECT_EQ(camera_given_back(lines_of(read_file(transcript_path()))), "") << read_file(transcript_path());
  EXPECT_EQ(reports(demo_->err()), "");
}

// The first child process of `parent` that is alive and not yet reaped; 0 when there is none.
pid_t live_child_of(pid_t parent) {
  const std::string children =
      read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::istringstream in(children);
  for (pid_t child; in >> child;) {
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z') return child;
  }
  return 0;
}

// Catches the short-lived child that tries Qt's platform taking part in the demo's signal handling:
// a Ctrl-C reaches the whole group, the child's copy of the handler passed it on to the demo as a
// second one, and the demo quit at once without waiting for the camera. Here the child alone gets
// the signal, so the demo must go on until q. The child lives for a moment only: a demo whose
// child was not caught alive is started again.
TEST_F(DemoOnXvfb, SignalToTheQtProbeIsNotTheDemos) {
  bool signalled = false;
  for (int attempt = 0; attempt < 10 && !signalled; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(demo_->send("q"));
      ASSERT_TRUE(demo_->wait_exit(kDeadline).has_value());
      demo_ = std::make_unique<ChildProcess>(std::vector<std::string>{DEMO_PROGRAM}, env_);
    }
    const auto menu_printed = [&] { return demo_->out().find("q => quit this application") != std::string::npos; };
    pid_t probe = 0;
    ASSERT_TRUE(wait_until([&] { return (probe = live_child_of(demo_->pid())) != 0 || menu_printed(); }, kDeadline));
    signalled = probe != 0 && kill(probe, SIGINT) == 0;
  }
  ASSERT_TRUE(signalled) << "the Qt probe was never caught alive";
  ASSERT_TRUE(demo_->wait_out(
      [](const std::string &out) { return out.find("q => quit this application") != std::string::npos; }, kDeadline))
      << demo_->err();
  ASSERT_TRUE(demo_->send("q"));
  std::optional<int> status = demo_->wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end after q";
  EXPECT_EQ(*status, 0) << demo_->err();
  EXPECT_EQ(camera_given_back(lines_of(read_file(transcript_path()))), "") << read_file(transcript_path());
}

}  // namespace
}  // namespace tarqen_test
