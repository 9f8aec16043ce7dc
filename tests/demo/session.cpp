/*
 * Runs the demo as a child process and turns its output and the camera's transcript file into text
 * the tests can compare. DemoSession::start must come first, because the waits on output, the
 * typing and quit go through the child it creates. The waits then poll the transcript or the
 * child's output up to kDeadline. The free functions work on finished text: they drop lines with
 * no fixed position, or replay the transcript to find what was left open.
 */
#include "session.h"
#include "deadline.h"
#include "progress_lines.h"
#include "text.h"

#include <algorithm>
#include <map>

namespace tarqen_test {

// Compared character for character with the demo's output, so the spelling, the space before each
// line feed and the blank first and last lines all count.
const std::string kMenu =
    "\n"
    "TARQEN CAM DEMO \n"
    "------------------------------- \n"
    "f => focus \n"
    "1 => set Brightness value to -32 \n"
    "2 => set Brightness value to 0 \n"
    "3 => set Brightness value to 32 \n"
    "9 => get Exposure value \n"
    "0 => get Brightness/White Balance Maximum, Minimum, Current and Default value \n"
    "m => stop streamming \n"
    "q => quit this application \n"
    "\n";

const std::string kFocusTrigger = "ctrl 21 01 0800 0100 8 0102000000000000 8";

std::string headless_notice(const std::string &file, const std::string &reason) {
  return "tarqen_cam_demo: no preview window (" + reason + "); the newest frame is written once a second to " + file +
         " (TARQEN_CAM_PREVIEW_FILE chooses the file)\n";
}

const std::string kDemoCameraGone = "tarqen_cam_demo: the camera is gone; waiting for it to come back";
const std::string kDemoCameraBack = "tarqen_cam_demo: the camera is back";

// Whole lines are compared, except status lines, which carry changing values and are matched by
// their prefix.
bool is_asynchronous(const std::string &line) {
  return std::find(kConnectionProgress.begin(), kConnectionProgress.end(), line) != kConnectionProgress.end() ||
         line == kCameraLostLine || line == kCameraBackLine || line == kCameraWaitLine || line == kDemoCameraGone ||
         line == kDemoCameraBack || line.rfind("print_status_callback: ", 0) == 0;
}

std::string menu_loop_output(const std::string &out) {
  std::string text;
  for (const std::string &line : lines_of(out)) {
    if (!is_asynchronous(line)) text += line + "\n";
  }
  return text;
}

// Replays the log as running state and reports what is still unbalanced at its end. An unplug
// resets only the driver counts: a handle or stream open at that moment still needs its own close
// or stop line.
std::string camera_given_back(const std::vector<std::string> &log) {
  if (log.empty()) return "the transcript is empty";
  int open_handles = 0;
  bool streaming = false;
  std::map<std::string, int> detached;  // by interface number
  for (const std::string &line : log) {
    if (line == "open") ++open_handles;
    if (line == "close") --open_handles;
    if (line.rfind("stream start ", 0) == 0) streaming = true;
    if (line == "stream stop") streaming = false;
    // "detach 0", "detach 1", "attach 1" leave interface 0 at 1 and interface 1 at 0, so only
    // interface 0 is reported. Both prefixes are 7 characters long.
    if (line.rfind("detach ", 0) == 0) ++detached[line.substr(7)];
    if (line.rfind("attach ", 0) == 0) --detached[line.substr(7)];
    // A camera that comes back is a new device, bound to its kernel driver again.
    if (line == "unplug") detached.clear();
  }
  std::string problems;
  if (streaming) problems += "the stream was not stopped; ";
  for (const auto &[interface, count] : detached) {
    if (count != 0) problems += "interface " + interface + " is left without its kernel driver; ";
  }
  if (open_handles != 0) problems += std::to_string(open_handles) + " handle(s) left open; ";
  if (log.back() != "close") problems += "the last event is \"" + log.back() + "\", not the close; ";
  return problems;
}

std::string reports(const std::string &err, const std::string &notice) {
  std::string found;
  for (const std::string &line : lines_of(err)) {
    // The notice carries its own line feed, so one is added before comparing; an empty notice
    // therefore matches no line.
    if (line + "\n" == notice) continue;
    if (line.rfind("tarqen_vcam: ", 0) == 0 || line.rfind("tarqen_cam_demo: ", 0) == 0) found += line + "\n";
  }
  return found;
}

void DemoSession::start(const std::vector<std::string> &env, const Descriptors &descriptors,
                        const std::vector<std::string> &launcher) {
  std::vector<std::string> add = {"TARQEN_VCAM_LOG=" + transcript_path(), "TARQEN_CAM_PREVIEW_FILE=" + preview_path()};
  add.insert(add.end(), env.begin(), env.end());
  // The launcher's words come first and the demo's path last, so the launcher receives the demo as
  // its argument.
  std::vector<std::string> argv = launcher;
  argv.push_back(DEMO_PROGRAM);
  demo_ = std::make_unique<ChildProcess>(
      argv, environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, add), descriptors);
}

std::vector<std::string> DemoSession::transcript() { return lines_of(read_file(transcript_path())); }

void DemoSession::wait_streaming() {
  bool streaming = wait_for_file(
      transcript_path(),
      [](const std::string &log) { return log.find("stream start MJPEG 1024x768 30\n") != std::string::npos; },
      kDeadline);
  ASSERT_TRUE(streaming) << "transcript:\n" << read_file(transcript_path()) << "stderr:\n" << demo_->err();
}

void DemoSession::wait_menus(std::size_t count) {
  // Counts the menu's last worded line over all output since the start, so callers pass a running
  // total: after one menu, a single key waits for 2.
  bool printed = demo_->wait_out(
      [count](const std::string &out) { return count_of(out, "q => quit this application \n") >= count; }, kDeadline);
  ASSERT_TRUE(printed) << "waiting for menu " << count << "; stdout:\n" << demo_->out();
}

void DemoSession::type(const std::string &keys, std::size_t menus) {
  // A failed ASSERT leaves only this function; the calling test carries on.
  ASSERT_TRUE(demo_->send(keys)) << "the demo's input is closed";
  wait_menus(menus);
}

int DemoSession::quit() {
  demo_->send("q");
  std::optional<int> status = demo_->wait_exit(kDeadline);
  EXPECT_TRUE(status.has_value()) << "the demo did not end after q";
  // With no exit status the result is -1, so a test expecting 0 fails as well.
  return status.value_or(-1);
}

}  // namespace tarqen_test
