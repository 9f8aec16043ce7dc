// The demo's console driver, run as a user runs it: keys through a pipe, on the virtual camera.
#include <gtest/gtest.h>

#include <sstream>

#include "deadline.h"
#include "pictures.h"
#include "progress_lines.h"
#include "session.h"
#include "text.h"

namespace tarqen_test {
namespace {

std::size_t count_lines(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

std::string menus(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += kMenu;
  return text;
}

// The commit of the stream negotiation: format 1 (MJPEG), frame 3 (1024x768), 333333 x 100 ns.
const std::string kCommit1024x768At30 = "ctrl 21 01 0200 0001 26 0100010315160500";

// Catches a start-up out of order (the format query not closed before streaming, streaming before
// the stream settings), a wrong negotiation, a start-up focus trigger lost (sent before the camera
// was open) or sent twice, a menu printed more than once, a missing progress message, and a demo
// that leaves the camera open or exits with another status on q.
TEST_F(DemoSession, StartsInOrderAndQuitsCleanly) {
  start();
  wait_streaming();
  wait_menus(1);
  EXPECT_EQ(quit(), 0);

  // Opening and closing of handles, the commit and the stream: the format query opens the camera
  // (libuvc opens it once more inside uvc_find_device and uvc_open, to read its strings) and
  // closes it; then the worker opens it, commits 1024x768 at 30 and starts the stream.
  std::vector<std::string> steps;
  std::size_t trigger_at = std::string::npos;
  for (const std::string &line : transcript()) {
    if (line == "open" || line == "close" || line.rfind("stream ", 0) == 0) {
      steps.push_back(line);
    } else if (line.rfind("ctrl 21 01 0200 0001 ", 0) == 0) {
      steps.push_back(line.rfind(kCommit1024x768At30, 0) == 0 ? "commit 1024x768 30 MJPEG" : line);
    } else if (line == kFocusTrigger) {
      EXPECT_EQ(trigger_at, std::string::npos) << "more than one focus trigger";
      trigger_at = steps.size();
    }
  }
  const std::vector<std::string> expected = {"open",
                                             "close",
                                             "open",
                                             "open",
                                             "close",
                                             "close",  // format query
                                             "open",
                                             "close",
                                             "open",
                                             "open",
                                             "close",  // the worker opens
                                             "commit 1024x768 30 MJPEG",
                                             "stream start MJPEG 1024x768 30",  // and streams
                                             "stream stop",
                                             "close"};  // until q
  EXPECT_EQ(joined(steps), joined(expected));
  // The start-up focus trigger waits for the stream (the 13 steps before it).
  EXPECT_NE(trigger_at, std::string::npos) << "no focus trigger at start";
  if (trigger_at != std::string::npos) {
    EXPECT_GE(trigger_at, 13u) << "focus trigger before the stream started";
  }

  EXPECT_EQ(menu_loop_output(demo().out()), kMenu);
  EXPECT_EQ(joined(progress_lines(demo().out())), joined(kConnectionProgress));
  // The headless notice, the negotiated control block, and libuvc 0.0.6's complaint at every
  // stream start; no frame failed to decode.
  EXPECT_EQ(demo().err(), headless_notice(preview_path()) +
                              "bmHint: 0001\n"
                              "bFormatIndex: 1\n"
                              "bFrameIndex: 3\n"
                              "dwFrameInterval: 333333\n"
                              "wKeyFrameRate: 0\n"
                              "wPFrameRate: 0\n"
                              "wCompQuality: 10000\n"
                              "wCompWindowSize: 0\n"
                              "wDelay: 0\n"
                              "dwMaxVideoFrameSize: 1572864\n"
                              "dwMaxPayloadTransferSize: 3072\n"
                              "bInterfaceNumber: 1\n"
                              "attempt to claim already-claimed interface 1\n");
}

// Catches keys typed while the demo starts acting on no connection: the readout would print the
// zeroed values instead of the camera's.
TEST_F(DemoSession, KeysTypedDuringStartUpReachTheCamera) {
  start();
  ASSERT_TRUE(demo().send("0"));
  wait_menus(2);
  EXPECT_EQ(quit(), 0);
  // The camera: brightness -64..64, default and current 0; white balance 2800..6500 K, 4600 K.
  EXPECT_EQ(menu_loop_output(demo().out()), kMenu +
                                                "brightness: 0 64 -64 0 \n"
                                                "uvc property: 4600 6500 2800 4600 \n" +
                                                kMenu);
}

struct Typing {
  const char *name;
  const char *keys;
  std::size_t menus_after;  // menus printed for these keys
  std::size_t focus_triggers;
};

std::ostream &operator<<(std::ostream &out, const Typing &t) { return out << t.name; }

const Typing kTypings[] = {
    {"FocusThenEnter", "f\n", 1, 1},    {"UnknownKeyThenEnter", "x\n", 1, 0},
    {"TwoKeysThenEnter", "ab\n", 2, 0}, {"KeyThenCarriageReturnAndLineFeed", "x\r\n", 1, 0},
    {"EnterAlone", "\n", 0, 0},
};

class MenuReprint : public DemoSession, public ::testing::WithParamInterface<Typing> {};

// Catches the menu reprinted after the line end that follows a key (or not reprinted after a key),
// and a key sending something it should not, or not sending the focus trigger.
TEST_P(MenuReprint, OnceForEveryKeyButLineEnds) {
  start();
  wait_streaming();
  wait_menus(1);
  // The start-up focus trigger, if any, went out before the first menu.
  std::size_t triggers_before = count_lines(transcript(), kFocusTrigger);
  ASSERT_TRUE(demo().send(GetParam().keys));
  // A line end alone prints nothing to wait for; any later key shows that it was read.
  ASSERT_TRUE(demo().send("x"));
  wait_menus(1 + GetParam().menus_after + 1);
  EXPECT_EQ(quit(), 0);
  EXPECT_EQ(menu_loop_output(demo().out()), menus(1 + GetParam().menus_after + 1));
  EXPECT_EQ(count_lines(transcript(), kFocusTrigger) - triggers_before, GetParam().focus_triggers);
}

INSTANTIATE_TEST_SUITE_P(Keys, MenuReprint, ::testing::ValuesIn(kTypings),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches q honoured only at the end of a line, and keys after q still acted on.
TEST_F(DemoSession, QuitsAtTheQInTheMiddleOfALine) {
  start();
  wait_streaming();
  wait_menus(1);
  std::size_t triggers_before = count_lines(transcript(), kFocusTrigger);
  // Standard input stays open: the demo must end on the q alone.
  ASSERT_TRUE(demo().send("xqf\n"));
  std::optional<int> status = demo().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "still running after q; stdout:\n" << demo().out();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(menu_loop_output(demo().out()), menus(2));
  EXPECT_EQ(count_lines(transcript(), kFocusTrigger), triggers_before);
}

// Catches a readout in the wrong order (the menu's wording lists maximum first), a value read with
// the wrong request, the white balance not set before it is read, and locals not zeroed.
TEST_F(DemoSession, ReadsBrightnessAndWhiteBalanceDefaultMaximumMinimumCurrent) {
  start();
  wait_streaming();
  wait_menus(1);
  type("3", 2);
  type("0", 3);
  EXPECT_EQ(quit(), 0);

  // The camera: brightness -64..64, default 0; white balance 2800..6500 K, default 4600 K.
  EXPECT_EQ(menu_loop_output(demo().out()), menus(2) +
                                                "brightness: 0 64 -64 32 \n"
                                                "uvc property: 4600 6500 2800 4600 \n" +
                                                kMenu);
  std::vector<std::string> controls;
  for (const std::string &line : transcript()) {
    if (line.find(" 0200 0300 ") != std::string::npos || line.find(" 0a00 0300 ") != std::string::npos) {
      controls.push_back(line);
    }
  }
  EXPECT_EQ(joined(controls), joined({
                                  "ctrl 21 01 0200 0300 2 2000 2",  // key 3: brightness 32
                                  "ctrl a1 87 0200 0300 2 0000 2",  // default
                                  "ctrl a1 83 0200 0300 2 4000 2",  // maximum
                                  "ctrl a1 82 0200 0300 2 c0ff 2",  // minimum
                                  "ctrl a1 81 0200 0300 2 2000 2",  // current
                                  "ctrl 21 01 0a00 0300 2 f811 2",  // white balance 4600 K
                                  "ctrl a1 87 0a00 0300 2 f811 2",
                                  "ctrl a1 83 0a00 0300 2 6419 2",
                                  "ctrl a1 82 0a00 0300 2 f00a 2",
                                  "ctrl a1 81 0a00 0300 2 f811 2",
                              }));
}

// Status reports whose exposure value changes with every query (2 to 15, over and over), so the
// status query run by key 9 always raises an "ev" event of its own.
std::string changing_exposure_reports() {
  std::string reports;
  for (int round = 0; round < 8; ++round) {
    for (int ev = 2; ev <= 15; ++ev) {
      char report[33];
      snprintf(report, sizeof report, "00%02x0001000013880000000000000000", ev);
      if (!reports.empty()) reports += ",";
      reports += report;
    }
  }
  return reports;
}

// Catches "ev" printed before the events of its own status query, a value other than the one the
// camera just reported, and key 9 reading a cached value without asking the camera.
TEST_F(DemoSession, ExposureKeyPrintsItsStatusEventsFirst) {
  start({"TARQEN_VCAM_STATUS=" + changing_exposure_reports()});
  wait_streaming();
  wait_menus(1);
  type("9", 2);
  EXPECT_EQ(quit(), 0);

  std::string out = demo().out();
  std::size_t ev_line = out.find("\nev ");
  ASSERT_NE(ev_line, std::string::npos) << out;
  int ev = std::atoi(out.c_str() + ev_line + 4);
  EXPECT_GE(ev, 2);
  EXPECT_LE(ev, 15);
  // Its own event comes after the menu that preceded the key, and before the value.
  std::size_t menu_end = out.rfind("q => quit this application \n", ev_line);
  ASSERT_NE(menu_end, std::string::npos);
  std::string between = out.substr(menu_end, ev_line - menu_end);
  EXPECT_NE(between.find("\nprint_status_callback: ev : " + std::to_string(ev) + " \n"), std::string::npos)
      << "stdout:\n"
      << out;
  EXPECT_EQ(menu_loop_output(out), kMenu + "ev " + std::to_string(ev) + "\n" + kMenu);
}

// Catches m not stopping the camera, the menu ending with the connection, keys after m still
// reaching the camera, and q after m not ending cleanly.
TEST_F(DemoSession, StopKeyClosesTheCameraAndTheMenuKeepsRunning) {
  start();
  wait_streaming();
  wait_menus(1);
  ASSERT_TRUE(demo().send("m"));
  ASSERT_TRUE(wait_for_file(
      transcript_path(),
      [](const std::string &log) { return log.find("stream stop\nattach 1\nattach 0\nclose\n") != std::string::npos; },
      kDeadline))
      << read_file(transcript_path());
  std::size_t lines_after_stop = transcript().size();
  type("f\n0", 4);
  EXPECT_EQ(quit(), 0);

  std::string out = demo().out();
  EXPECT_EQ(joined(progress_lines(out)), joined(kConnectionProgress));
  // Without a connection the readout reads nothing: the zeroed values.
  EXPECT_EQ(menu_loop_output(out), menus(3) +
                                       "brightness: 0 0 0 0 \n"
                                       "uvc property: 0 0 0 0 \n" +
                                       kMenu);
  EXPECT_EQ(transcript().size(), lines_after_stop) << "the camera was sent something after it was closed";
}

// Catches a demo that loops on the menu at end of input, ends without closing the camera, or
// exits with another status.
TEST_F(DemoSession, EndOfInputStopsStreamingAndExitsWithZero) {
  start();
  wait_streaming();
  wait_menus(1);
  demo().close_input();
  std::optional<int> status = demo().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "still running at end of input";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(menu_loop_output(demo().out()), kMenu);
  EXPECT_EQ(joined(progress_lines(demo().out())), joined(kConnectionProgress));
  std::vector<std::string> log = transcript();
  // The stream stops, both interfaces get their kernel driver back, the handle closes.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"stream stop", "attach 1", "attach 0", "close"}));
}

// Catches a demo that hangs, crashes or stops reading keys when there is no camera, keys that
// print something other than the untouched values, and q that does not end it (and the wait for the
// camera) with status 0.
TEST_F(DemoSession, WithoutACameraTheMenuStillAnswers) {
  start({"TARQEN_VCAM_PRESENT=0"});
  wait_menus(1);
  type("0", 2);
  type("9", 3);
  type("f\n", 4);
  EXPECT_EQ(quit(), 0);
  // Exposure, like brightness: no report ever came, so the demo's own starting value.
  EXPECT_EQ(menu_loop_output(demo().out()), kMenu +
                                                "brightness: 0 0 0 0 \n"
                                                "uvc property: 0 0 0 0 \n" +
                                                kMenu + "ev 0\n" + menus(2));
  // The worker waits for the camera until q stops it; a q that comes before the worker first looked
  // stops it before the wait, which is no failure either.
  const bool waited = demo().out().find(kCameraWaitLine + "\n") != std::string::npos;
  EXPECT_EQ(joined(progress_lines(demo().out())), waited ? joined({"UVC initialized", kCameraWaitLine, "UVC exited"})
                                                         : joined({"UVC initialized", "UVC exited"}));
  // Once, from the format query.
  EXPECT_EQ(count_of(demo().err(), "uvc_find_device: No such device (-4)\n"), 1u) << demo().err();
  EXPECT_EQ(read_file(transcript_path()), "");
}

struct NoWindow {
  const char *name;
  std::vector<std::string> env;
  const char *reason;
};

std::ostream &operator<<(std::ostream &out, const NoWindow &n) { return out << n.name; }

const NoWindow kNoWindows[] = {
    {"NoDisplay", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    // Qt's plugin for it is missing: started for the window, Qt would abort the demo (status 134)
    // at the first frame, with the camera claimed.
    {"QtPlatformThatCannotStart",
     {"QT_QPA_PLATFORM=tarqen-no-such-platform"},
     "Qt cannot start its platform \"tarqen-no-such-platform\""},
};

class HeadlessDemo : public DemoSession, public ::testing::WithParamInterface<NoWindow> {};

// Catches a headless demo that aborts in Qt, writes no preview, writes the picture with red and
// blue swapped, or does not say where the picture goes and why.
TEST_P(HeadlessDemo, WritesThePreviewFile) {
  start(GetParam().env);
  wait_streaming();
  Picture picture;
  bool written = wait_for_file(
      preview_path(),
      [&](const std::string &jpeg) {
        picture = decode_jpeg(jpeg);
        return !picture.empty();
      },
      kDeadline);
  ASSERT_TRUE(written) << "no preview in " << preview_path() << "; stderr:\n" << demo().err();
  EXPECT_EQ(picture.width, 1024);
  EXPECT_EQ(picture.height, 768);
  EXPECT_EQ(check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 24), "");
  EXPECT_EQ(quit(), 0);
  const std::string notice = headless_notice(preview_path(), GetParam().reason);
  EXPECT_EQ(count_of(demo().err(), notice), 1u) << demo().err();
  EXPECT_EQ(demo().err().rfind(notice, 0), 0u) << "the notice is not the first thing said";
}

INSTANTIATE_TEST_SUITE_P(NoWindow, HeadlessDemo, ::testing::ValuesIn(kNoWindows),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches status lines held in standard output's buffer when it is a pipe: the events of the
// once-a-second poll must reach a script or a logger as they happen, not with the next key's menu.
TEST_F(DemoSession, StatusLinesReachAPipeWithoutAKey) {
  start({"TARQEN_VCAM_STATUS=" + changing_exposure_reports()});
  wait_streaming();
  wait_menus(1);
  const std::string menu_end = "q => quit this application \n";
  bool printed = demo().wait_out(
      [&](const std::string &out) {
        std::size_t after_menu = out.find(menu_end);
        return after_menu != std::string::npos &&
               out.find("print_status_callback: ev : ", after_menu + menu_end.size()) != std::string::npos;
      },
      kDeadline);
  EXPECT_TRUE(printed) << "no status line after the menu; stdout:\n" << demo().out();
  EXPECT_EQ(quit(), 0);
}

// The first word of each line the camera's transcript holds.
bool is_camera_event(const std::string &line) {
  static const std::vector<std::string> kEvents = {"open", "close", "ctrl", "stream", "unplug", "detach", "attach"};
  return std::find(kEvents.begin(), kEvents.end(), line.substr(0, line.find(' '))) != kEvents.end();
}

struct ClosedAtStart {
  const char *name;
  int fd;
};

std::ostream &operator<<(std::ostream &out, const ClosedAtStart &c) { return out << c.name; }

// Standard input is not a row: a demo whose input is closed ends at once, at end of input,
// whatever file takes the descriptor later.
const ClosedAtStart kClosedAtStart[] = {{"Output", 1}, {"Error", 2}};

class ClosedDescriptor : public DemoSession, public ::testing::WithParamInterface<ClosedAtStart> {};

// Catches a standard descriptor left closed at start (`tarqen_cam_demo >&-`) that the next file
// opened takes, here the camera's transcript: the menu, or libuvc's diagnostics, would be written
// into that file.
TEST_P(ClosedDescriptor, IsNotTakenByTheNextFileOpened) {
  start({}, {{GetParam().fd}});
  wait_streaming();
  ASSERT_TRUE(demo().send("q"));
  std::optional<int> status = demo().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end after q";
  EXPECT_EQ(*status, 0);
  std::string foreign;
  for (const std::string &line : transcript()) {
    if (!is_camera_event(line)) foreign += line + "\n";
  }
  EXPECT_EQ(foreign, "") << "lines in the camera's transcript that are not the camera's";
}

INSTANTIATE_TEST_SUITE_P(AtStart, ClosedDescriptor, ::testing::ValuesIn(kClosedAtStart),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
