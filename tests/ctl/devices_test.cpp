// tarqen_cam_ctl with several cameras: the devices command, --device on every command, and a
// camera that the demo holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "deadline.h"
#include "scratch_dir.h"
#include "text.h"

namespace {

using tarqen_test::ChildProcess;
using tarqen_test::count_of;
using tarqen_test::kDeadline;
using tarqen_test::lines_of;

const std::string kIds = [] {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", CAMERA_VENDOR_ID, CAMERA_PRODUCT_ID);
  return std::string(ids);
}();

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::vector<std::string> transcript;

  std::vector<std::string> complaints() const {
    std::vector<std::string> mine;
    for (const std::string &line : lines_of(err)) {
      if (line.rfind("tarqen_cam_ctl: ", 0) == 0) mine.push_back(line);
    }
    return mine;
  }
  // The transcript lines of the camera at `port`, without the prefix.
  std::vector<std::string> of_camera(const std::string &port) const {
    std::vector<std::string> lines;
    for (const std::string &line : transcript) {
      if (line.rfind(port + " ", 0) == 0) lines.push_back(line.substr(port.size() + 1));
    }
    return lines;
  }
};

class CtlOnSeveralCameras : public ::testing::Test {
 protected:
  std::vector<std::string> environment(const std::vector<std::string> &knobs, const std::string &log) const {
    std::vector<std::string> all = {"TARQEN_VCAM_LOG=" + log, "TARQEN_VCAM_LOCK_DIR=" + dir_.path()};
    all.insert(all.end(), knobs.begin(), knobs.end());
    return tarqen_test::environment_without({}, all);
  }
  Outcome run(std::vector<std::string> args, const std::vector<std::string> &knobs, const std::string &name = "ctl") {
    for (std::string &arg : args) {
      if (arg.rfind("{dir}", 0) == 0) arg = dir_.path() + arg.substr(5);
    }
    args.insert(args.begin(), CTL_PROGRAM);
    const std::string log = dir_.path() + "/" + name + ".log";
    ChildProcess child(args, environment(knobs, log));
    Outcome r;
    r.status = child.wait_exit(kDeadline);
    r.out = child.out();
    r.err = child.err();
    r.transcript = lines_of(tarqen_test::read_file(log));
    return r;
  }

  tarqen_test::ScratchDir dir_;
};

const std::string kTwo = "TARQEN_VCAM_CAMERAS=VC0001,VC0002";
const std::string kThree = "TARQEN_VCAM_CAMERAS=VC0001,VC0002,VC0003";

struct DevicesCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> knobs;
  int status;
  std::vector<std::string> out;
  std::vector<std::string> complaints;
};

std::ostream &operator<<(std::ostream &os, const DevicesCase &c) { return os << c.name; }

const DevicesCase kDevices[] = {
    // catches: a camera missed or a field taken from another camera
    {"ThreeCameras",
     {"devices"},
     {kThree},
     0,
     {"1-1.1 " + kIds + " 001:002 VC0001 Tarqen Virtual Camera",
      "1-1.2 " + kIds + " 001:003 VC0002 Tarqen Virtual Camera",
      "1-1.3 " + kIds + " 001:004 VC0003 Tarqen Virtual Camera"},
     {}},
    {"OneCamera", {"devices"}, {}, 0, {"1-1 " + kIds + " 001:002 VC0001 Tarqen Virtual Camera"}, {}},
    {"Json",
     {"--json", "devices"},
     {kTwo},
     0,
     {R"({"devices":[{"port":"1-1.1","bus":1,"address":2,"id":")" + kIds +
      R"(","serial":"VC0001","product":"Tarqen Virtual Camera"},{"port":"1-1.2","bus":1,"address":3,"id":")" + kIds +
      R"(","serial":"VC0002","product":"Tarqen Virtual Camera"}]})"},
     {}},
    // catches: a listing narrowed by the serial or port chosen, which would hide what is attached
    {"DeviceChoiceDoesNotNarrow",
     {"--device", "serial:VC0002", "devices"},
     {kTwo},
     0,
     {"1-1.1 " + kIds + " 001:002 VC0001 Tarqen Virtual Camera",
      "1-1.2 " + kIds + " 001:003 VC0002 Tarqen Virtual Camera"},
     {}},
    // catches: strings made up for a camera that could not be opened to read them
    {"UnopenableCamera", {"devices"}, {"TARQEN_VCAM_FAIL=open"}, 0, {"1-1 " + kIds + " 001:002 - -"}, {}},
    {"NoCamera", {"devices"}, {"TARQEN_VCAM_PRESENT=0"}, 1, {}, {"tarqen_cam_ctl: no camera found"}},
    {"NoCameraJson", {"--json", "devices"}, {"TARQEN_VCAM_PRESENT=0"}, 1, {}, {"tarqen_cam_ctl: no camera found"}},
};

class Devices : public CtlOnSeveralCameras, public ::testing::WithParamInterface<DevicesCase> {};

// Catches a wrong or missing camera in the listing, and a listing that claims or streams anything.
TEST_P(Devices, ListsTheAttachedCameras) {
  const DevicesCase &c = GetParam();
  const Outcome r = run(c.args, c.knobs);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(lines_of(r.out), c.out);
  EXPECT_EQ(r.complaints(), c.complaints);
  for (const std::string &line : r.transcript) {
    const std::string event = line.rfind("1-1.", 0) == 0 ? line.substr(line.find(' ') + 1) : line;
    EXPECT_TRUE(event == "open" || event == "close") << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Buses, Devices, ::testing::ValuesIn(kDevices), tarqen_test::CaseName());

struct CommandCase {
  const char *name;
  std::vector<std::string> args;  // after --device port:1-1.2
};

std::ostream &operator<<(std::ostream &os, const CommandCase &c) { return os << c.name; }

const CommandCase kCommands[] = {
    {"list", {"list"}},
    {"get", {"get", "brightness"}},
    {"set", {"set", "brightness=5"}},
    {"focus", {"focus"}},
    {"firmware", {"firmware"}},
    {"formats", {"formats"}},
    {"watch", {"watch", "--seconds", "1"}},
    {"snapshot", {"snapshot", "{dir}/x.jpg", "--size", "640x480"}},
};

class DeviceOption : public CtlOnSeveralCameras, public ::testing::WithParamInterface<CommandCase> {};

// Catches a command that opens the first camera whatever --device says: of the other cameras only
// the search for the chosen one may show, opening and closing each to read its serial number.
TEST_P(DeviceOption, EveryCommandUsesTheChosenCamera) {
  std::vector<std::string> args = {"--device", "port:1-1.2"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Outcome r = run(args, {kThree});
  EXPECT_EQ(r.status, 0) << r.err;
  // Opened by libuvc, which takes the control interface from its kernel driver.
  const std::vector<std::string> chosen = r.of_camera("1-1.2");
  EXPECT_GE(std::count(chosen.begin(), chosen.end(), "detach 0"), 1) << ::testing::PrintToString(r.transcript);
  for (const char *other : {"1-1.1", "1-1.3"}) {
    for (const std::string &line : r.of_camera(other))
      EXPECT_TRUE(line == "open" || line == "close") << other << " " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, DeviceOption, ::testing::ValuesIn(kCommands), tarqen_test::CaseName());

using DeviceRefusals = CtlOnSeveralCameras;

// Catches a choice that matches nothing taken as the first camera, and one that does not parse
// reaching the camera at all.
TEST_F(DeviceRefusals, NoMatchAndBadSyntax) {
  const Outcome none = run({"--timeout", "3600", "--device", "serial:VC0009", "get", "hue"}, {kTwo});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.complaints(), std::vector<std::string>{"tarqen_cam_ctl: no camera found"});
  EXPECT_NE(none.err.find("tarqen_cam: no camera matches serial VC0009 (attached: port 1-1.1 serial VC0001, port 1-1.2 "
                          "serial VC0002)\n"),
            std::string::npos)
      << none.err;

  const Outcome bad = run({"--device", "serial", "get", "hue"}, {kTwo}, "bad");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.complaints(), std::vector<std::string>{"tarqen_cam_ctl: --device 'serial' is not a device choice"});
  EXPECT_EQ(bad.transcript, std::vector<std::string>{});
}

// Catches tarqen_cam_ctl taking a camera the demo streams from, waiting for it instead of saying
// it is in use (the timeout is an hour), giving back what the demo holds, or stopping its stream;
// the other camera not usable meanwhile; a listing that leaves out the camera in use; and a demo
// that does not follow TARQEN_CAM_DEVICE (it would take the first camera).
TEST_F(CtlOnSeveralCameras, CameraInUseByTheDemo) {
  const std::string demo_log = dir_.path() + "/demo.log";
  ChildProcess demo({DEMO_PROGRAM}, tarqen_test::environment_without(
                                        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                                        {kTwo, "TARQEN_CAM_DEVICE=serial:VC0002", "TARQEN_VCAM_LOG=" + demo_log,
                                         "TARQEN_VCAM_LOCK_DIR=" + dir_.path(),
                                         "TARQEN_CAM_PREVIEW_FILE=" + dir_.path() + "/preview.jpg"}));
  ASSERT_TRUE(tarqen_test::wait_for_file(
      demo_log, [](const std::string &log) { return count_of(log, "1-1.2 stream start MJPEG 1024x768 30\n") == 1; }))
      << demo.err() << tarqen_test::read_file(demo_log);

  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"get", "brightness"}, std::vector<std::string>{"formats"},
        std::vector<std::string>{"snapshot", "{dir}/x.jpg"}}) {
    std::vector<std::string> args = {"--timeout", "3600", "--device", "serial:VC0002"};
    args.insert(args.end(), command.begin(), command.end());
    const Outcome r = run(args, {kTwo}, command.front());
    EXPECT_EQ(r.status, 1) << command.front() << "\n" << r.err;
    EXPECT_EQ(r.complaints(), std::vector<std::string>{"tarqen_cam_ctl: the camera is in use by another program"})
        << command.front();
    for (const std::string &line : r.of_camera("1-1.2")) EXPECT_TRUE(line == "open" || line == "close") << line;
  }
  const Outcome other = run({"--device", "serial:VC0001", "get", "brightness"}, {kTwo}, "other");
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(lines_of(other.out), std::vector<std::string>{"brightness=0"});
  const Outcome listed = run({"devices"}, {kTwo}, "devices");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out),
            (std::vector<std::string>{"1-1.1 " + kIds + " 001:002 VC0001 Tarqen Virtual Camera",
                                      "1-1.2 " + kIds + " 001:003 VC0002 Tarqen Virtual Camera"}));

  // The demo went on streaming throughout: its poll goes on, nothing was given back or stopped since
  // its stream started.
  const std::size_t polls = count_of(tarqen_test::read_file(demo_log), "ctrl a1 81 0f00 0600 16 ");
  ASSERT_TRUE(tarqen_test::wait_for_file(
      demo_log, [&](const std::string &log) { return count_of(log, "ctrl a1 81 0f00 0600 16 ") > polls; }));
  const std::string log = tarqen_test::read_file(demo_log);
  const std::string streaming = log.substr(log.find("1-1.2 stream start"));
  EXPECT_EQ(count_of(streaming, "attach"), 0u) << log;
  EXPECT_EQ(count_of(streaming, "stream stop"), 0u) << log;
  EXPECT_EQ(count_of(log, "1-1.1 detach"), 0u) << log;
  demo.send("q");
  EXPECT_EQ(demo.wait_exit(kDeadline), 0) << demo.err();
}

}  // namespace
