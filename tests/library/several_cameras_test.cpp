// Several cameras on one bus: the choice among them, their listing, and two programs using two
// cameras, or one, at the same time.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "captured_fd.h"
#include "case_name.h"
#include "child_process.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "pictures.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "text.h"

namespace tarqen_test {
namespace {

const std::string kThree = "VC0001,VC0002,VC0003";

// The marks of the frames the library delivered, in order.
class MarkRecorder {
 public:
  static MarkRecorder &instance() {
    static auto *recorder = new MarkRecorder;
    return *recorder;
  }
  static void callback(uvc_frame_t *frame, void *) {
    const auto *data = static_cast<const std::uint8_t *>(frame->data);
    const int mark = camera_mark(decode_jpeg(std::vector<std::uint8_t>(data, data + frame->data_bytes)));
    std::lock_guard<std::mutex> lock(instance().mutex_);
    instance().marks_.push_back(mark);
  }
  std::vector<int> marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> marks_;
};

// A test on a bus of several cameras, whose claims are kept in a directory of the test's own.
class SeveralCamerasTest : public CameraTest {
 protected:
  void with_cameras(const std::string &serials) {
    lock_dir_.emplace("TARQEN_VCAM_LOCK_DIR", dir_.path());
    cameras_.emplace("TARQEN_VCAM_CAMERAS", serials);
  }
  // The transcript lines of the camera at `port`, without the prefix.
  static std::vector<std::string> lines_of_camera(const std::string &port) {
    std::vector<std::string> lines;
    for (const std::string &line : tarqen_vcam::transcript()) {
      if (line.rfind(port + " ", 0) == 0) lines.push_back(line.substr(port.size() + 1));
    }
    return lines;
  }

  ScratchDir dir_;
  std::optional<tarqen_vcam::ScopedKnob> lock_dir_;
  std::optional<tarqen_vcam::ScopedKnob> cameras_;
};

struct PickCase {
  const char *name;
  std::string cameras;  // TARQEN_VCAM_CAMERAS
  const char *choice;   // nullptr: none
  std::string port;     // of the camera that must stream; empty: refused
  int mark;
  std::string refusal;  // the line before "uvc_find_device: No such device (-4)"
};

std::ostream &operator<<(std::ostream &os, const PickCase &c) { return os << c.name; }

const PickCase kPicks[] = {
    // catches: the first camera taken whatever the choice
    {"BySerialAmongThree", kThree, "serial:VC0002", "1-1.2", 2, ""},
    {"ByPortAmongThree", kThree, "port:1-1.3", "1-1.3", 3, ""},
    {"NoChoiceIsTheFirst", kThree, nullptr, "1-1.1", 1, ""},
    // catches: cameras that share a serial number not told apart by their port
    {"OneSerialToldApartByPort", "TWIN,TWIN", "port:1-1.2", "1-1.2", 2, ""},
    {"OneSerialAndItsPort", "TWIN,TWIN", "serial:TWIN,port:1-1.2", "1-1.2", 2, ""},
    {"OneSerialAloneIsTheFirst", "TWIN,TWIN", "serial:TWIN", "1-1.1", 1, ""},
    // catches: terms matched by different cameras taken as a match
    {"SerialOfOnePortOfAnother", kThree, "serial:VC0001,port:1-1.2", "", 0,
     "tarqen_cam: no camera matches serial VC0001, port 1-1.2 (attached: port 1-1.1 serial VC0001, port 1-1.2 serial "
     "VC0002, port 1-1.3 serial VC0003)"},
    // catches: a refusal that does not name every camera attached
    {"MatchesNothing", kThree, "serial:VC0009", "", 0,
     "tarqen_cam: no camera matches serial VC0009 (attached: port 1-1.1 serial VC0001, port 1-1.2 serial VC0002, port "
     "1-1.3 serial VC0003)"},
    {"PortOffTheHub", "TWIN,TWIN", "port:1-1.3", "", 0,
     "tarqen_cam: no camera matches port 1-1.3 (attached: port 1-1.1 serial TWIN, port 1-1.2 serial TWIN)"},
};

class PickTest : public SeveralCamerasTest, public ::testing::WithParamInterface<PickCase> {};

// Catches the wrong camera opened (its transcript, and the mark on the frames), a camera that is
// only looked at during the search sent anything but the opening and closing that read its
// strings, and a refusal without what is attached.
TEST_P(PickTest, StreamsTheChosenCameraOnly) {
  const PickCase &c = GetParam();
  with_cameras(c.cameras);
  if (c.choice != nullptr) {
    ASSERT_TRUE(quorva_selectDevice(c.choice));
  }
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(MarkRecorder::callback);
  const bool started = quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count()));
  if (c.port.empty()) {
    ASSERT_FALSE(started);
    ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
    EXPECT_EQ(lines_of(err.take()), (std::vector<std::string>{c.refusal, "uvc_find_device: No such device (-4)"}));
    return;
  }
  ASSERT_TRUE(started) << err.text();
  ASSERT_TRUE(wait_until([] { return MarkRecorder::instance().marks().size() >= 3; }));
  for (const int mark : MarkRecorder::instance().marks()) EXPECT_EQ(mark, c.mark);
  EXPECT_TRUE(tarqen_vcam::wait_for_line(c.port + " stream start MJPEG 800x600 30", kDeadline));
  const int cameras = static_cast<int>(count_of(c.cameras, ",")) + 1;
  for (int k = 1; k <= cameras; ++k) {
    const std::string port = "1-1." + std::to_string(k);
    if (port == c.port) continue;
    for (const std::string &line : lines_of_camera(port)) {
      EXPECT_TRUE(line == "open" || line == "close") << port << ": " << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, PickTest, ::testing::ValuesIn(kPicks), CaseName());

std::string listed(const QuorvaDeviceInfo &d) {
  return std::string(d.port) + " address " + std::to_string(d.address) + " serial " + d.serial;
}

struct ListCase {
  const char *name;
  std::string cameras;
  int capacity;
  int count;
  std::vector<std::string> listed;
};

std::ostream &operator<<(std::ostream &os, const ListCase &c) { return os << c.name; }

const ListCase kLists[] = {
    // catches: a camera missed, listed twice, or with another's port, address or serial number
    {"ThreeCameras",
     kThree,
     8,
     3,
     {"1-1.1 address 2 serial VC0001", "1-1.2 address 3 serial VC0002", "1-1.3 address 4 serial VC0003"}},
    {"OneSerialTwice", "TWIN,TWIN", 8, 2, {"1-1.1 address 2 serial TWIN", "1-1.2 address 3 serial TWIN"}},
    // catches: entries written past the capacity, or a count cut to it
    {"MoreThanTheCapacity", kThree, 2, 3, {"1-1.1 address 2 serial VC0001", "1-1.2 address 3 serial VC0002"}},
    {"CountOnly", kThree, 0, 3, {}},
};

class ListTest : public SeveralCamerasTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, ListsEveryCameraOnTheBus) {
  const ListCase &c = GetParam();
  with_cameras(c.cameras);
  // One entry more than the capacity, which must stay untouched.
  std::vector<QuorvaDeviceInfo> infos(static_cast<std::size_t>(c.capacity) + 1);
  std::memset(&infos.back(), 0x5a, sizeof infos.back());
  EXPECT_EQ(quorva_listDevices(c.capacity == 0 ? nullptr : infos.data(), c.capacity), c.count);
  std::vector<std::string> got;
  for (int i = 0; i < std::min(c.count, c.capacity); ++i) got.push_back(listed(infos[static_cast<std::size_t>(i)]));
  EXPECT_EQ(got, c.listed);
  EXPECT_EQ(infos.back().bus, 0x5a);
}

INSTANTIATE_TEST_SUITE_P(Buses, ListTest, ::testing::ValuesIn(kLists), CaseName());

using ControlsOfSeveralTest = SeveralCamerasTest;

// Catches a control request sent to another camera than the one streaming.
TEST_F(ControlsOfSeveralTest, ReachOnlyTheChosenCamera) {
  with_cameras("VC0001,VC0002");
  ASSERT_TRUE(quorva_selectDevice("serial:VC0002"));
  start("1-1.2 stream start MJPEG 800x600 30");
  tarqen_vcam::clear_transcript();
  quorva_setBrightness(10);
  EXPECT_EQ(lines_of_camera("1-1.2"), std::vector<std::string>{ctrl_line(false, 0x01, 0x02, 3, 2, "0a00", "2")});
  EXPECT_EQ(lines_of_camera("1-1.1"), std::vector<std::string>{});
  // The test interface speaks for the first camera, which kept its default.
  EXPECT_EQ(tarqen_vcam::control_value(3, 0x02), 0);
}

using ReconnectOfSeveralTest = SeveralCamerasTest;

// Catches a reconnect that takes whichever camera is on the bus after a loss instead of waiting
// for the chosen one.
TEST_F(ReconnectOfSeveralTest, WaitsForTheChosenCameraNotAnother) {
  with_cameras("VC0001,VC0002");
  ASSERT_TRUE(quorva_selectDevice("serial:VC0002"));
  quorva_setReconnect(true);
  start(MarkRecorder::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("1-1.2 stream start MJPEG 800x600 30", kDeadline));
  CapturedFd &out = this->out();
  {
    // Only the other camera comes back.
    tarqen_vcam::ScopedKnob other_only("TARQEN_VCAM_CAMERAS", "VC0001");
    tarqen_vcam::unplug();
    ASSERT_TRUE(out.wait_for("Camera disconnected\n")) << out.text();
    tarqen_vcam::clear_transcript();
    tarqen_vcam::replug();
    // Each search opens the camera on the bus to read its serial number; two searches found it
    // and took it not.
    ASSERT_TRUE(wait_until([] {
      const std::vector<std::string> lines = tarqen_vcam::transcript();
      return std::count(lines.begin(), lines.end(), "open") >= 2;
    }));
    EXPECT_EQ(count_of(out.text(), "Device found"), 1u) << out.text();
    EXPECT_EQ(tarqen_vcam::counters().claimed_interfaces, 0);
  }
  // Both are back: the chosen one is taken.
  ASSERT_TRUE(out.wait_for("Camera reconnected\n")) << out.text();
  EXPECT_TRUE(tarqen_vcam::wait_for_line("1-1.2 stream start MJPEG 800x600 30", kDeadline));
  const std::size_t frames = MarkRecorder::instance().marks().size();
  ASSERT_TRUE(wait_until([&] { return MarkRecorder::instance().marks().size() >= frames + 3; }));
  for (const int mark : MarkRecorder::instance().marks()) EXPECT_EQ(mark, 2);
  finish();
  quorva_setReconnect(false);
}

// ---- Two programs at once ----

std::string camera_user_log(const ScratchDir &dir, const std::string &name) { return dir.path() + "/" + name + ".log"; }

// A child that uses one camera of `serials` through the library, its transcript in the scratch
// directory under `name`.
std::unique_ptr<ChildProcess> camera_user(const ScratchDir &dir, const std::string &name, const std::string &serials,
                                          const std::string &choice, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {CAMERA_USER};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(
      argv, environment_without({}, {"TARQEN_CAM_DEVICE=" + choice, "TARQEN_VCAM_LOG=" + camera_user_log(dir, name),
                                     "TARQEN_VCAM_CAMERAS=" + serials, "TARQEN_VCAM_LOCK_DIR=" + dir.path()}));
}

bool has_line(ChildProcess &child, const std::string &line) {
  return child.wait_out([&](const std::string &out) { return count_of(out, line + "\n") > 0; }, kDeadline);
}

// The transcript lines of the camera at `port`, without the prefix. Of the other cameras only the
// search for the chosen one shows: each opened and closed to read its serial number.
std::vector<std::string> only_camera(const std::string &path, const std::string &port) {
  std::vector<std::string> lines;
  for (const std::string &line : lines_of(read_file(path))) {
    if (line.rfind(port + " ", 0) == 0) {
      lines.push_back(line.substr(port.size() + 1));
    } else {
      const std::size_t space = line.find(' ');
      const std::string event = space == std::string::npos ? line : line.substr(space + 1);
      EXPECT_TRUE(event == "open" || event == "close") << path << ": " << line;
    }
  }
  return lines;
}

std::size_t lines_starting(const std::vector<std::string> &lines, const std::string &start) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &line) { return line.rfind(start, 0) == 0; }));
}

// The frame count and the marks the child reported at its end.
struct Report {
  int frames = 0;
  std::string marks;
};

Report final_report(const std::string &out) {
  Report r;
  for (const std::string &line : lines_of(out)) {
    char marks[256] = {};
    if (std::sscanf(line.c_str(), "frames %d marks %255s", &r.frames, marks) == 2) r.marks = marks;
  }
  return r;
}

using TwoProgramsTest = ::testing::Test;

// Catches two programs that reach the same camera (the second one would be refused, or both
// would get one camera's frames), frames of the other camera delivered, and a control that reaches
// the other camera.
TEST_F(TwoProgramsTest, StreamTwoCamerasAtOnceEachItsOwn) {
  ScratchDir dir;
  auto first = camera_user(dir, "first", "VC0001,VC0002", "serial:VC0001", {"-", "10"});
  auto second = camera_user(dir, "second", "VC0001,VC0002", "port:1-1.2", {"-", "-20"});
  ASSERT_TRUE(has_line(*first, "brightness 10")) << first->out() << first->err();
  ASSERT_TRUE(has_line(*second, "brightness -20")) << second->out() << second->err();
  // Both stream side by side for 10 seconds.
  std::this_thread::sleep_for(10s);
  first->close_input();
  second->close_input();
  ASSERT_EQ(first->wait_exit(kDeadline), 0) << first->err();
  ASSERT_EQ(second->wait_exit(kDeadline), 0) << second->err();

  const Report one = final_report(first->out());
  const Report two = final_report(second->out());
  EXPECT_GE(one.frames, 10);
  EXPECT_GE(two.frames, 10);
  EXPECT_EQ(one.marks, "1:" + std::to_string(one.frames));
  EXPECT_EQ(two.marks, "2:" + std::to_string(two.frames));

  const std::vector<std::string> first_lines = only_camera(camera_user_log(dir, "first"), "1-1.1");
  const std::vector<std::string> second_lines = only_camera(camera_user_log(dir, "second"), "1-1.2");
  EXPECT_EQ(lines_starting(first_lines, "ctrl 21 01 0200 0300 2 "), 1u);
  EXPECT_EQ(lines_starting(first_lines, "ctrl 21 01 0200 0300 2 0a00 2"), 1u);
  EXPECT_EQ(lines_starting(second_lines, "ctrl 21 01 0200 0300 2 "), 1u);
  EXPECT_EQ(lines_starting(second_lines, "ctrl 21 01 0200 0300 2 ecff 2"), 1u);
  EXPECT_EQ(lines_starting(first_lines, "stream start"), 1u);
  EXPECT_EQ(lines_starting(second_lines, "stream start"), 1u);
  EXPECT_EQ(first->err().find("tarqen_vcam:"), std::string::npos) << first->err();
  EXPECT_EQ(second->err().find("tarqen_vcam:"), std::string::npos) << second->err();
}

// Catches a camera in use taken by a second program (which would then stream for an hour, past
// the deadline), one that gives back what the first holds (an attach, a release the first did not
// make) or stops its stream, and a refusal that does not say the camera is in use.
TEST_F(TwoProgramsTest, SecondProgramOnACameraInUseIsRefusedAndTakesNothing) {
  ScratchDir dir;
  auto first = camera_user(dir, "first", "VC0001,VC0002", "serial:VC0001", {"-"});
  ASSERT_TRUE(has_line(*first, "streaming")) << first->err();

  auto second = camera_user(dir, "second", "VC0001,VC0002", "serial:VC0001", {"3600"});
  ASSERT_EQ(second->wait_exit(kDeadline), 3) << second->out() << second->err();
  EXPECT_EQ(lines_of(second->out()).back(), "refused Busy");
  const std::vector<std::string> err = lines_of(second->err());
  EXPECT_EQ(std::vector<std::string>(err.end() - std::min<std::size_t>(err.size(), 2), err.end()),
            (std::vector<std::string>{"tarqen_cam: the camera at port 1-1.1 is in use by another program",
                                      "uvc_open: Busy (-6)"}));
  const std::vector<std::string> second_lines = only_camera(camera_user_log(dir, "second"), "1-1.1");
  EXPECT_EQ(lines_starting(second_lines, "detach"), 0u);
  EXPECT_EQ(lines_starting(second_lines, "attach"), 0u);
  EXPECT_EQ(lines_starting(second_lines, "stream"), 0u);
  EXPECT_EQ(lines_starting(second_lines, "ctrl"), 0u);
  EXPECT_EQ(lines_starting(second_lines, "open"), lines_starting(second_lines, "close"));

  // The first goes on streaming: more frames come, nothing of its camera was given back meanwhile.
  const std::string log = camera_user_log(dir, "first");
  const std::size_t polls = count_of(read_file(log), "ctrl a1 81 0f00 0600 16 ");
  ASSERT_TRUE(wait_for_file(
      log, [&](const std::string &text) { return count_of(text, "ctrl a1 81 0f00 0600 16 ") > polls + 1; }));
  const std::vector<std::string> before_end = only_camera(log, "1-1.1");
  EXPECT_EQ(lines_starting(before_end, "attach"), 0u);
  EXPECT_EQ(lines_starting(before_end, "stream stop"), 0u);
  first->close_input();
  ASSERT_EQ(first->wait_exit(kDeadline), 0) << first->err();
  const Report one = final_report(first->out());
  EXPECT_GE(one.frames, 1);
  EXPECT_EQ(one.marks, "1:" + std::to_string(one.frames));
}

// Catches a claim that outlives the program that made it: a camera is free again once its user
// has died, as the kernel frees it.
TEST_F(TwoProgramsTest, CameraOfAProgramThatDiedCanBeUsed) {
  ScratchDir dir;
  auto first = camera_user(dir, "first", "VC0001,VC0002", "serial:VC0001", {"-"});
  ASSERT_TRUE(has_line(*first, "streaming")) << first->err();
  ASSERT_TRUE(first->send_signal(SIGKILL));
  ASSERT_EQ(first->wait_exit(kDeadline), 128 + SIGKILL);

  auto second = camera_user(dir, "second", "VC0001,VC0002", "serial:VC0001", {"0.5"});
  ASSERT_EQ(second->wait_exit(kDeadline), 0) << second->out() << second->err();
  EXPECT_EQ(final_report(second->out()).marks.rfind("1:", 0), 0u) << second->out();
}

// ---- The camera alone, shared by the user's programs ----

struct SharingCase {
  const char *name;
  std::vector<std::string> knobs;  // beyond the runtime directory both programs are given
  bool second_refused;
};

std::ostream &operator<<(std::ostream &os, const SharingCase &c) { return os << c.name; }

const SharingCase kSharing[] = {
    // catches: a camera alone that each program has to itself, which a real camera never is
    {"ByDefault", {}, true},
    // catches: a way back to one camera per process that does not work
    {"LockDirNone", {"TARQEN_VCAM_LOCK_DIR=none"}, false},
};

class SharedCameraTest : public ::testing::TestWithParam<SharingCase> {
 protected:
  // A child streaming the camera alone through the library, as a program of the user's run on the
  // virtual camera: none of its knobs set but those of the case, the runtime directory the test's.
  std::unique_ptr<ChildProcess> user(const std::string &name, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {CAMERA_USER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.path(), "TARQEN_VCAM_LOG=" + camera_user_log(dir_, name)};
    env.insert(env.end(), GetParam().knobs.begin(), GetParam().knobs.end());
    return std::make_unique<ChildProcess>(
        argv, environment_without({"TARQEN_VCAM_LOCK_DIR", "TARQEN_VCAM_CAMERAS", "TARQEN_CAM_DEVICE"}, env));
  }
  ScratchDir dir_;
};

// Catches a second program that gets the camera a first one streams (each with a camera model of
// its own, as before), one that takes or gives back anything of it, and a first program disturbed.
TEST_P(SharedCameraTest, SecondProgramFindsTheCameraInUse) {
  const SharingCase &c = GetParam();
  auto first = user("first", {"-"});
  ASSERT_TRUE(has_line(*first, "streaming")) << first->err();
  auto second = user("second", {"0.5"});
  const std::optional<int> status = second->wait_exit(kDeadline);
  if (c.second_refused) {
    ASSERT_EQ(status, 3) << second->out() << second->err();
    EXPECT_EQ(lines_of(second->out()).back(), "refused Busy");
    EXPECT_NE(second->err().find("tarqen_cam: the camera at port 1-1 is in use by another program\n"),
              std::string::npos)
        << second->err();
    const std::vector<std::string> lines = lines_of(read_file(camera_user_log(dir_, "second")));
    EXPECT_EQ(lines_starting(lines, "detach") + lines_starting(lines, "attach") + lines_starting(lines, "stream"), 0u)
        << ::testing::PrintToString(lines);
  } else {
    ASSERT_EQ(status, 0) << second->out() << second->err();
    EXPECT_GE(final_report(second->out()).frames, 1);
  }
  first->close_input();
  ASSERT_EQ(first->wait_exit(kDeadline), 0) << first->err();
  EXPECT_GE(final_report(first->out()).frames, 1);
  EXPECT_EQ(lines_starting(lines_of(read_file(camera_user_log(dir_, "first"))), "stream stop"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharedCameraTest, ::testing::ValuesIn(kSharing), CaseName());

// ---- A camera in use, with reconnecting on ----

// This process, reconnecting, and another program (camera_user) holding the one camera; both keep
// their claims in the test's lock directory.
class InUseWithReconnect : public SeveralCamerasTest {
 protected:
  void SetUp() override {
    SeveralCamerasTest::SetUp();
    with_cameras("VC0001");
    quorva_setReconnect(true);
  }
  void TearDown() override {
    SeveralCamerasTest::TearDown();
    quorva_setReconnect(false);
  }
  // The other program, streaming until its input ends.
  std::unique_ptr<ChildProcess> hold_camera() {
    auto holder = camera_user(dir_, "holder", "VC0001", "", {"-"});
    EXPECT_TRUE(has_line(*holder, "streaming")) << holder->err();
    return holder;
  }
  // Waits until the worker has looked at the camera `looks` more times since the line that it waits:
  // each look opens it to read its strings.
  void wait_for_looks(int looks) {
    ASSERT_TRUE(out().wait_for(kCameraInUseWaitLine + "\n")) << stdout_text();
    tarqen_vcam::clear_transcript();
    ASSERT_TRUE(wait_until([&] {
      const std::vector<std::string> lines = tarqen_vcam::transcript();
      return std::count(lines.begin(), lines.end(), "open") >= looks;
    }));
  }
  // The other program lets go: it ends, having streamed all along.
  static void release(ChildProcess &holder) {
    holder.close_input();
    ASSERT_EQ(holder.wait_exit(kDeadline), 0) << holder.err();
    EXPECT_GE(final_report(holder.out()).frames, 1);
  }
  // While it waited, the worker took nothing and printed nothing of a failed open again: the first
  // open's own line from libuvc is all.
  void expect_quiet_wait() {
    EXPECT_EQ(count_of(stdout_text(), kCameraInUseWaitLine + "\n"), 1u) << stdout_text();
    EXPECT_EQ(count_of(stderr_text(), "attempt to release unclaimed interface 0\n"), 1u) << stderr_text();
    EXPECT_EQ(stderr_text().find("uvc_open"), std::string::npos) << stderr_text();
    EXPECT_EQ(stderr_text().find("in use by another program"), std::string::npos) << stderr_text();
  }
};

// Catches a worker that ends on a camera in use although it was asked to reconnect, one that
// prints a refusal (or libuvc's lines of a failed open) at every look, one that takes the camera
// from the other program, and one that does not take the camera once it is free.
TEST_F(InUseWithReconnect, CameraInUseAtTheStartIsWaitedForAndTakenWhenFree) {
  auto holder = hold_camera();
  start(FrameCounter::callback);
  wait_for_looks(3);
  EXPECT_EQ(FrameCounter::instance().count(), 0u);
  EXPECT_FALSE(quorva_cameraConnected());
  const std::vector<std::string> looks = tarqen_vcam::transcript();
  EXPECT_EQ(std::count_if(looks.begin(), looks.end(),
                          [](const std::string &line) { return line != "open" && line != "close"; }),
            0)
      << ::testing::PrintToString(looks);

  release(*holder);
  ASSERT_TRUE(FrameCounter::instance().wait_for(3)) << stdout_text();
  EXPECT_TRUE(quorva_cameraConnected());
  finish();
  expect_quiet_wait();
  EXPECT_EQ(progress_lines(stdout_text()),
            (std::vector<std::string>{"UVC initialized", "Device found", kCameraInUseWaitLine, "Device opened",
                                      "Streaming...", "Done streaming.", "Device closed", "UVC exited"}));
  // It was never lost.
  EXPECT_EQ(ConnectionEvents::instance().seen(), std::vector<ConnectionEvents::Seen>{});
}

// Catches a stop that does not end the wait, and one that ends it with an error.
TEST_F(InUseWithReconnect, StopEndsTheWaitForACameraInUse) {
  auto holder = hold_camera();
  start(FrameCounter::callback);
  wait_for_looks(1);
  ASSERT_TRUE(stop_and_wait());
  expect_quiet_wait();
  EXPECT_EQ(progress_lines(stdout_text()),
            (std::vector<std::string>{"UVC initialized", "Device found", kCameraInUseWaitLine, "UVC exited"}));
  EXPECT_EQ(quorva_lastConnectionError(), UVC_ERROR_BUSY);
  release(*holder);
}

// Catches a reconnect given up when the camera comes back in use by another program (which took
// it while it was away), and a return reported before it streams again.
TEST_F(InUseWithReconnect, CameraInUseWhenItComesBackIsWaitedFor) {
  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  tarqen_vcam::unplug();
  ASSERT_TRUE(ConnectionEvents::instance().wait_for(1)) << stdout_text();
  auto holder = hold_camera();
  tarqen_vcam::replug();
  wait_for_looks(2);
  EXPECT_EQ(ConnectionEvents::instance().seen().size(), 1u);

  release(*holder);
  ASSERT_TRUE(ConnectionEvents::instance().wait_for(2)) << stdout_text();
  const std::size_t frames = FrameCounter::instance().count();
  ASSERT_TRUE(FrameCounter::instance().wait_for(frames + 3));
  finish();
  std::vector<std::string> expected = kLostConnectionProgress;
  expected.insert(expected.end(), {"UVC initialized", "Device found", kCameraInUseWaitLine, "Device opened",
                                   "Streaming...", kCameraBackLine, "Done streaming.", "Device closed", "UVC exited"});
  EXPECT_EQ(progress_lines(stdout_text()), expected);
  EXPECT_EQ(ConnectionEvents::instance().seen(),
            (std::vector<ConnectionEvents::Seen>{{QUORVA_CAMERA_LOST, false}, {QUORVA_CAMERA_BACK, true}}));
}

}  // namespace
}  // namespace tarqen_test
