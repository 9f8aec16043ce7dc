// tarqen_cam_ctl as a user runs it: a child process on the virtual camera, its answer on standard
// output (text and JSON), its one line on standard error, its exit status, and the camera's
// transcript of what reached the wire. Expected values come from the virtual camera's control table
// and from status reports scripted with TARQEN_VCAM_STATUS.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "deadline.h"
#include "pictures.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "tarqen_cam.h"
#include "text.h"

namespace {

using nlohmann::json;
using tarqen_test::count_of;
using tarqen_test::kDeadline;
using tarqen_test::lines_of;

// Status reports (16 bytes): byte 1 exposure, 2 focus state (0 idle, 1 searching, 2 focused),
// 3 focus mode (1 automatic), 6-7 white balance, big-endian.
constexpr const char *kIdle = "00070001000013880000000000000000";       // exposure 7, idle, auto, 5000 K
constexpr const char *kSearching = "00070101000013880000000000000000";  // the same, focusing
constexpr const char *kFocused = "00070201000013880000000000000000";    // the same, focused
constexpr const char *kBrighter = "00090201000015180000000000000000";   // exposure 9, focused, 5400 K
constexpr const char *kManual = "000a0200000015180000000000000000";     // exposure 10, manual focus

std::string script(const std::vector<std::string> &reports) {
  std::string joined;
  for (const std::string &r : reports) joined += (joined.empty() ? "" : ",") + r;
  return "TARQEN_VCAM_STATUS=" + joined;
}

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The requests that change something in the camera: class SET requests to the control interface
// (interface 0: the standard controls and the vendor units), except the status request that the
// library's poll sends every second whatever the program does.
std::vector<std::string> control_writes(const std::vector<std::string> &transcript) {
  std::vector<std::string> writes;
  for (const std::string &line : transcript) {
    const std::vector<std::string> f = fields_of(line);
    if (f.size() < 8 || f[0] != "ctrl" || f[1] != "21" || f[4].substr(2) != "00") continue;
    if (f[3] == "0e00" && f[4] == "0600" && starts_with(f[6], "010f")) continue;
    writes.push_back(line);
  }
  return writes;
}

// The program's connection is up: the camera streams (snapshot), or the library's poll has
// exchanged a status report with it (every other command).
bool connected(const std::string &log) {
  return log.find("stream start") != std::string::npos || log.find("ctrl a1 81 0f00 0600 16 ") != std::string::npos;
}

// The names in a directory, sorted, without . and .. (readdir64: under qemu-user on a 64-bit host a
// 32-bit program is handed the file system's 64-bit directory offsets, on which plain readdir fails
// with EOVERFLOW and lists nothing).
std::vector<std::string> names_in(const std::string &directory) {
  std::vector<std::string> names;
  if (DIR *listing = opendir(directory.c_str())) {
    while (const dirent64 *entry = readdir64(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t lines_starting(const std::vector<std::string> &lines, const std::string &prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return starts_with(l, prefix); }));
}

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::vector<std::string> transcript;

  // The program's own lines on standard error (libuvc and the library print theirs there too).
  std::vector<std::string> complaints() const {
    std::vector<std::string> mine;
    for (const std::string &line : lines_of(err)) {
      if (starts_with(line, "tarqen_cam_ctl: ")) mine.push_back(line);
    }
    return mine;
  }
};

class CtlProgram : public ::testing::Test {
 protected:
  // "{dir}" in an argument stands for the test's scratch directory.
  std::vector<std::string> argv(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {CTL_PROGRAM};
    for (std::string arg : args) {
      if (starts_with(arg, "{dir}")) arg = dir_.path() + arg.substr(5);
      all.push_back(arg);
    }
    return all;
  }
  std::vector<std::string> environment(std::vector<std::string> knobs) const {
    knobs.push_back("TARQEN_VCAM_LOG=" + log_path());
    return tarqen_test::environment_without({}, knobs);
  }
  std::string log_path() const { return dir_.path() + "/transcript"; }
  // The program started through env(1), which sets a signal's disposition first: the test runner
  // ignores SIGPIPE, and a shell cannot give a child back a signal ignored when it started.
  std::vector<std::string> argv_under_env(const std::string &signal_setting,
                                          const std::vector<std::string> &args) const {
    std::vector<std::string> all = argv(args);
    all.insert(all.begin(), {"/usr/bin/env", signal_setting});
    return all;
  }

  // Runs the program to its end and checks that it gave the camera back, whatever it did.
  Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &knobs = {}) {
    tarqen_test::ChildProcess child(argv(args), environment(knobs));
    return finish(child);
  }

  Outcome finish(tarqen_test::ChildProcess &child) {
    Outcome r;
    r.status = child.wait_exit(kDeadline);
    r.out = child.out();
    r.err = child.err();
    r.transcript = lines_of(tarqen_test::read_file(log_path()));
    expect_camera_given_back(r);
    return r;
  }

  static void expect_camera_given_back(const Outcome &r) {
    EXPECT_EQ(lines_starting(r.transcript, "open"), lines_starting(r.transcript, "close")) << r.err;
    EXPECT_EQ(lines_starting(r.transcript, "stream start"), lines_starting(r.transcript, "stream stop"));
    // A camera that comes back is a new device, bound to its kernel driver again.
    const auto unplug = std::find(r.transcript.rbegin(), r.transcript.rend(), "unplug");
    const std::vector<std::string> since(unplug.base(), r.transcript.end());
    EXPECT_EQ(lines_starting(since, "detach "), lines_starting(since, "attach "));
    // The virtual camera reports anything libuvc left behind at exit on standard error.
    EXPECT_EQ(r.err.find("tarqen_vcam:"), std::string::npos) << r.err;
  }

  tarqen_test::ScratchDir dir_;
};

// ---- Answers, text and JSON ----

struct AnswerCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> knobs;
  std::vector<std::string> text;
  const char *json;
  // What the command itself sent to the camera's units.
  std::vector<std::string> writes;
};

std::ostream &operator<<(std::ostream &os, const AnswerCase &c) { return os << c.name; }

const std::vector<std::string> kFirmwareRequest = {"ctrl 21 01 0100 0600 8 0b00000000000000 8"};

const AnswerCase kAnswers[] = {
    {"list",
     {"list"},
     {},
     {"brightness 0 (default 0, min -64, max 64)", "contrast 50 (default 50, min 0, max 100)",
      "gamma 300 (default 300, min 100, max 500)", "hue 0 (default 0, min -180, max 180)",
      "saturation 64 (default 64, min 0, max 100)", "sharpness 3 (default 3, min 0, max 7)",
      "white-balance 4600 (default 4600, min 2800, max 6500)", "auto-white-balance on (default on, min off, max on)",
      "focus-auto on (default on, min off, max on)", "focus-position 68 (default 68, min 0, max 1023)",
      "power-line 50hz (default 50hz, min off, max 50hz)", "exposure 7 (default 7, min 1, max 15)",
      "ae-lock not readable (default off, min off, max on)"},
     R"({"brightness": {"value": 0, "default": 0, "min": -64, "max": 64},
         "contrast": {"value": 50, "default": 50, "min": 0, "max": 100},
         "gamma": {"value": 300, "default": 300, "min": 100, "max": 500},
         "hue": {"value": 0, "default": 0, "min": -180, "max": 180},
         "saturation": {"value": 64, "default": 64, "min": 0, "max": 100},
         "sharpness": {"value": 3, "default": 3, "min": 0, "max": 7},
         "white-balance": {"value": 4600, "default": 4600, "min": 2800, "max": 6500},
         "auto-white-balance": {"value": true, "default": true, "min": false, "max": true},
         "focus-auto": {"value": true, "default": true, "min": false, "max": true},
         "focus-position": {"value": 68, "default": 68, "min": 0, "max": 1023},
         "power-line": {"value": "50hz", "default": "50hz", "min": "off", "max": "50hz"},
         "exposure": {"value": 7, "default": 7, "min": 1, "max": 15},
         "ae-lock": {"value": null, "readable": false, "default": false, "min": false, "max": true}})",
     {}},
    {"get_every_control",
     {"get", "brightness", "contrast", "gamma", "hue", "saturation", "sharpness", "white-balance", "auto-white-balance",
      "focus-auto", "focus-position", "power-line", "exposure"},
     {},
     {"brightness=0", "contrast=50", "gamma=300", "hue=0", "saturation=64", "sharpness=3", "white-balance=4600",
      "auto-white-balance=on", "focus-auto=on", "focus-position=68", "power-line=50hz", "exposure=7"},
     R"({"brightness": 0, "contrast": 50, "gamma": 300, "hue": 0, "saturation": 64, "sharpness": 3,
         "white-balance": 4600, "auto-white-balance": true, "focus-auto": true, "focus-position": 68,
         "power-line": "50hz", "exposure": 7})",
     {}},
    // Every control that can be read, in list's order; ae-lock cannot be.
    {"get_without_names",
     {"get"},
     {},
     {"brightness=0", "contrast=50", "gamma=300", "hue=0", "saturation=64", "sharpness=3", "white-balance=4600",
      "auto-white-balance=on", "focus-auto=on", "focus-position=68", "power-line=50hz", "exposure=7"},
     R"({"brightness": 0, "contrast": 50, "gamma": 300, "hue": 0, "saturation": 64, "sharpness": 3,
         "white-balance": 4600, "auto-white-balance": true, "focus-auto": true, "focus-position": 68,
         "power-line": "50hz", "exposure": 7})",
     {}},
    {"get_exposure_from_the_status_report",
     {"get", "exposure"},
     {script({kManual})},
     {"exposure=10"},
     R"({"exposure": 10})",
     {}},
    // A control needs no stream: a camera that refuses one still answers.
    {"get_needs_no_stream", {"get", "hue"}, {"TARQEN_VCAM_FAIL=commit"}, {"hue=0"}, R"({"hue": 0})", {}},
    // Longer than the clock can count: no deadline, not one in the past.
    {"get_with_a_timeout_of_ages", {"--timeout", "1e300", "get", "hue"}, {}, {"hue=0"}, R"({"hue": 0})", {}},
    {"firmware", {"firmware"}, {}, {"0102030400000000"}, R"({"firmware": "0102030400000000"})", kFirmwareRequest},
    {"firmware_of_another_camera",
     {"firmware"},
     {"TARQEN_VCAM_FIRMWARE=0a1b2c3d4e5f60f1"},
     {"0a1b2c3d4e5f60f1"},
     R"({"firmware": "0a1b2c3d4e5f60f1"})",
     kFirmwareRequest},
    {"formats",
     {"formats"},
     {},
     {"MJPEG 640x480 30,15", "MJPEG 800x600 30,15", "MJPEG 1024x768 30,15", "MJPEG 1280x720 30,15",
      "YUYV 640x480 30,15"},
     R"({"formats": [{"format": "MJPEG", "width": 640, "height": 480, "fps": [30, 15]},
                     {"format": "MJPEG", "width": 800, "height": 600, "fps": [30, 15]},
                     {"format": "MJPEG", "width": 1024, "height": 768, "fps": [30, 15]},
                     {"format": "MJPEG", "width": 1280, "height": 720, "fps": [30, 15]},
                     {"format": "YUYV", "width": 640, "height": 480, "fps": [30, 15]}]})",
     {}},
    // Focusing is reported one poll after the trigger; "searching" raises no event.
    {"focus_until_focused",
     {"--timeout", "600", "focus"},
     {script({kIdle, kSearching, kFocused})},
     {"exposure 7", "focus-status 0", "focus-mode 1", "white-balance 5000", "focus-status 1"},
     R"({"focused": true, "events": [{"name": "exposure", "value": 7}, {"name": "focus-status", "value": 0},
                                      {"name": "focus-mode", "value": 1}, {"name": "white-balance", "value": 5000},
                                      {"name": "focus-status", "value": 1}]})",
     {"ctrl 21 01 0800 0100 8 0102000000000000 8"}},
};

class Answers : public CtlProgram, public ::testing::WithParamInterface<AnswerCase> {};

// Catches an answer that differs from the camera's values in any control, name or layout, and a
// command that sends what it should not.
TEST_P(Answers, Text) {
  const AnswerCase &c = GetParam();
  const Outcome r = run(c.args, c.knobs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), c.text);
  EXPECT_EQ(control_writes(r.transcript), c.writes);
}

// Catches JSON that does not parse, a number or switch written as a string, a missing or renamed
// key, and anything on standard output besides the one object.
TEST_P(Answers, Json) {
  const AnswerCase &c = GetParam();
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome r = run(args, c.knobs);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(json::parse(lines[0]), json::parse(c.json));
  EXPECT_EQ(control_writes(r.transcript), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Commands, Answers, ::testing::ValuesIn(kAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- set: the bytes on the wire and the value read back ----

struct SetCase {
  const char *name;
  std::vector<std::string> assignments;
  std::vector<std::string> writes;
  std::vector<std::string> text;
  const char *json;
};

std::ostream &operator<<(std::ostream &os, const SetCase &c) { return os << c.name; }

const SetCase kSets[] = {
    {"brightness", {"brightness=-10"}, {"ctrl 21 01 0200 0300 2 f6ff 2"}, {"brightness=-10"}, R"({"brightness": -10})"},
    {"contrast", {"contrast=75"}, {"ctrl 21 01 0300 0300 2 4b00 2"}, {"contrast=75"}, R"({"contrast": 75})"},
    {"gamma", {"gamma=500"}, {"ctrl 21 01 0900 0300 2 f401 2"}, {"gamma=500"}, R"({"gamma": 500})"},
    {"hue", {"hue=-180"}, {"ctrl 21 01 0600 0300 2 4cff 2"}, {"hue=-180"}, R"({"hue": -180})"},
    {"saturation", {"saturation=0"}, {"ctrl 21 01 0700 0300 2 0000 2"}, {"saturation=0"}, R"({"saturation": 0})"},
    {"sharpness", {"sharpness=+7"}, {"ctrl 21 01 0800 0300 2 0700 2"}, {"sharpness=7"}, R"({"sharpness": 7})"},
    {"white_balance",
     {"white-balance=4000"},
     {"ctrl 21 01 0a00 0300 2 a00f 2"},
     {"white-balance=4000"},
     R"({"white-balance": 4000})"},
    {"auto_white_balance_off",
     {"auto-white-balance=false"},
     {"ctrl 21 01 0b00 0300 1 00 1"},
     {"auto-white-balance=off"},
     R"({"auto-white-balance": false})"},
    // Automatic focus off keeps the lens at its current position (68).
    {"focus_auto_off",
     {"focus-auto=0"},
     {"ctrl 21 01 0800 0200 1 00 1", "ctrl 21 01 0600 0200 2 4400 2"},
     {"focus-auto=off"},
     R"({"focus-auto": false})"},
    {"focus_auto_back_on",
     {"focus-auto=OFF", "focus-auto=on"},
     {"ctrl 21 01 0800 0200 1 00 1", "ctrl 21 01 0600 0200 2 4400 2", "ctrl 21 01 0800 0200 1 01 1"},
     {"focus-auto=off", "focus-auto=on"},
     R"({"focus-auto": true})"},
    {"focus_position",
     {"focus-position=1023"},
     {"ctrl 21 01 0800 0200 1 00 1", "ctrl 21 01 0600 0200 2 ff03 2"},
     {"focus-position=1023"},
     R"({"focus-position": 1023})"},
    {"power_line_off",
     {"power-line=off"},
     {"ctrl 21 01 0500 0300 1 00 1"},
     {"power-line=off"},
     R"({"power-line": "off"})"},
    {"power_line_50hz",
     {"power-line=off", "power-line=50Hz"},
     {"ctrl 21 01 0500 0300 1 00 1", "ctrl 21 01 0500 0300 1 01 1"},
     {"power-line=off", "power-line=50hz"},
     R"({"power-line": "50hz"})"},
    // The camera shows a new exposure only in its next status report.
    {"exposure",
     {"exposure=15"},
     {"ctrl 21 01 0e00 0600 16 020f0000000000000000000000000000 16"},
     {"exposure=15"},
     R"({"exposure": 15})"},
    // The lock cannot be read back: the answer says what was sent, and no more.
    {"ae_lock_on",
     {"ae-lock=true"},
     {"ctrl 21 01 0800 0100 8 ff05000000000000 8"},
     {"ae-lock=on (not readable)"},
     R"({"ae-lock": {"sent": true, "readable": false}})"},
    {"ae_lock_off",
     {"ae-lock=0"},
     {"ctrl 21 01 0800 0100 8 ff05010000000000 8"},
     {"ae-lock=off (not readable)"},
     R"({"ae-lock": {"sent": false, "readable": false}})"},
    {"several_in_order",
     {"brightness=64", "exposure=1", "contrast=1"},
     {"ctrl 21 01 0200 0300 2 4000 2", "ctrl 21 01 0e00 0600 16 02010000000000000000000000000000 16",
      "ctrl 21 01 0300 0300 2 0100 2"},
     {"brightness=64", "exposure=1", "contrast=1"},
     R"({"brightness": 64, "exposure": 1, "contrast": 1})"},
};

class Sets : public CtlProgram, public ::testing::WithParamInterface<SetCase> {
 protected:
  std::vector<std::string> args(bool as_json) const {
    std::vector<std::string> a = {"--timeout", "600"};
    if (as_json) a.push_back("--json");
    a.push_back("set");
    a.insert(a.end(), GetParam().assignments.begin(), GetParam().assignments.end());
    return a;
  }
};

// Catches a value encoded wrongly on the wire (sign, byte order, width, the lock's inverted sense,
// the wrong unit or selector), a request sent twice or to a control not asked for, and a printed
// value that is not the one the camera reports afterwards.
TEST_P(Sets, TextAndWire) {
  const Outcome r = run(args(false));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(control_writes(r.transcript), GetParam().writes);
  EXPECT_EQ(lines_of(r.out), GetParam().text);
}

TEST_P(Sets, Json) {
  const Outcome r = run(args(true));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(control_writes(r.transcript), GetParam().writes);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(json::parse(lines[0]), json::parse(GetParam().json));
}

INSTANTIATE_TEST_SUITE_P(Controls, Sets, ::testing::ValuesIn(kSets),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Bad input: one line, exit 2, nothing sent ----

enum class Contact {
  None,         // refused before the camera is touched
  RangeOnly,    // the camera's range had to be read: opened, nothing set, no stream
  FormatsOnly,  // the format list had to be read: opened and closed, no stream
};

struct BadInputCase {
  const char *name;
  std::vector<std::string> args;
  const char *message;
  Contact contact;
};

std::ostream &operator<<(std::ostream &os, const BadInputCase &c) { return os << c.name; }

const BadInputCase kBadInputs[] = {
    {"unknown_command",
     {"bogus"},
     "unknown command 'bogus' (commands: list, get, set, focus, firmware, formats, watch, snapshot, devices)",
     Contact::None},
    {"no_command",
     {},
     "no command given (commands: list, get, set, focus, firmware, formats, watch, snapshot, devices)",
     Contact::None},
    {"unknown_option", {"list", "--bogus"}, "unknown option '--bogus'", Contact::None},
    {"get_unknown_control",
     {"get", "brightness", "iris"},
     "unknown control 'iris' (controls: brightness, contrast, gamma, hue, saturation, sharpness, "
     "white-balance, auto-white-balance, focus-auto, focus-position, power-line, exposure, ae-lock)",
     Contact::None},
    // A slip away from one control's name: that one is suggested.
    {"get_control_in_capitals",
     {"get", "brightness", "Brightness"},
     "unknown control 'Brightness' (did you mean brightness?)",
     Contact::None},
    {"get_control_without_hyphen",
     {"get", "whitebalance"},
     "unknown control 'whitebalance' (did you mean white-balance?)",
     Contact::None},
    {"set_control_letters_swapped",
     {"set", "focus-psoition=3"},
     "unknown control 'focus-psoition' (did you mean focus-position?)",
     Contact::None},
    {"set_control_letter_missing",
     {"set", "saturaton=3"},
     "unknown control 'saturaton' (did you mean saturation?)",
     Contact::None},
    {"set_control_two_slips",
     {"set", "whte-balanse=3000"},
     "unknown control 'whte-balanse' (did you mean white-balance?)",
     Contact::None},
    {"snapshot_to_no_name", {"snapshot", ""}, "FILE is empty (a file name, or - for standard output)", Contact::None},
    {"set_unknown_control",
     {"set", "brightness=1", "iso=100"},
     "unknown control 'iso' (controls: brightness, contrast, gamma, hue, saturation, sharpness, "
     "white-balance, auto-white-balance, focus-auto, focus-position, power-line, exposure, ae-lock)",
     Contact::None},
    {"set_without_value", {"set", "brightness"}, "'brightness' is not NAME=VALUE", Contact::None},
    {"set_word", {"set", "brightness=bright"}, "brightness: 'bright' is not a number", Contact::None},
    {"set_fraction", {"set", "contrast=1.5"}, "contrast: '1.5' is not a number", Contact::None},
    {"set_empty", {"set", "gamma="}, "gamma: '' is not a number", Contact::None},
    {"set_hex", {"set", "hue=0x10"}, "hue: '0x10' is not a number", Contact::None},
    {"set_beyond_any_int", {"set", "contrast=99999999999"}, "contrast: '99999999999' is out of range", Contact::None},
    {"set_switch_word",
     {"set", "focus-auto=maybe"},
     "focus-auto: 'maybe' is not on or off (on, off, 1, 0, true, false)",
     Contact::None},
    {"set_power_line_60hz",
     {"set", "power-line=60hz"},
     "power-line: '60hz' is not a power-line mode (off, 50hz)",
     Contact::None},
    {"set_power_line_number",
     {"set", "power-line=1"},
     "power-line: '1' is not a power-line mode (off, 50hz)",
     Contact::None},
    {"zero_timeout", {"--timeout", "0", "list"}, "--timeout: '0' is not a positive number of seconds", Contact::None},
    {"word_timeout",
     {"--timeout", "soon", "list"},
     "--timeout: 'soon' is not a positive number of seconds",
     Contact::None},
    {"negative_watch",
     {"watch", "--seconds", "-1"},
     "--seconds: '-1' is not a positive number of seconds",
     Contact::None},
    {"size_not_a_size",
     {"snapshot", "{dir}/out.jpg", "--size", "1024*768"},
     "--size: '1024*768' is not WIDTHxHEIGHT",
     Contact::None},
    {"snapshot_without_file", {"snapshot"}, "FILE is required", Contact::None},
    {"brightness_above",
     {"--timeout", "600", "set", "brightness=200"},
     "brightness: 200 is outside -64..64",
     Contact::RangeOnly},
    {"hue_below", {"--timeout", "600", "set", "hue=-181"}, "hue: -181 is outside -180..180", Contact::RangeOnly},
    {"white_balance_below",
     {"--timeout", "600", "set", "white-balance=2000"},
     "white-balance: 2000 is outside 2800..6500",
     Contact::RangeOnly},
    {"focus_position_negative",
     {"--timeout", "600", "set", "focus-position=-1"},
     "focus-position: -1 is outside 0..1023",
     Contact::RangeOnly},
    {"exposure_zero", {"--timeout", "600", "set", "exposure=0"}, "exposure: 0 is outside 1..15", Contact::RangeOnly},
    {"exposure_above", {"--timeout", "600", "set", "exposure=16"}, "exposure: 16 is outside 1..15", Contact::RangeOnly},
    // The good value before the bad one is not set either.
    {"second_of_two_outside",
     {"--timeout", "600", "set", "brightness=10", "ae-lock=on", "contrast=101"},
     "contrast: 101 is outside 0..100",
     Contact::RangeOnly},
    {"size_not_offered",
     {"--timeout", "600", "snapshot", "{dir}/out.jpg", "--size", "1920x1080"},
     "--size 1920x1080 is not offered (MJPEG sizes: 640x480, 800x600, 1024x768, 1280x720)",
     Contact::FormatsOnly},
    // YUYV offers 640x480, MJPEG does not offer 320x240: only MJPEG sizes count.
    {"size_only_small",
     {"--timeout", "600", "snapshot", "{dir}/out.jpg", "--size", "320x240"},
     "--size 320x240 is not offered (MJPEG sizes: 640x480, 800x600, 1024x768, 1280x720)",
     Contact::FormatsOnly},
};

class BadInput : public CtlProgram, public ::testing::WithParamInterface<BadInputCase> {};

// Catches a bad value that reaches the camera (or sets the values before it), a message that is
// missing, doubled or unclear, an exit status other than 2, and an answer printed anyway.
TEST_P(BadInput, RefusedWithNothingSent) {
  const BadInputCase &c = GetParam();
  const Outcome r = run(c.args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{std::string("tarqen_cam_ctl: ") + c.message});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(control_writes(r.transcript), std::vector<std::string>{});
  switch (c.contact) {
    case Contact::None: EXPECT_EQ(r.transcript, std::vector<std::string>{}); break;
    case Contact::RangeOnly:
      EXPECT_GE(lines_starting(r.transcript, "open"), 1u);
      EXPECT_EQ(lines_starting(r.transcript, "stream start"), 0u);
      break;
    case Contact::FormatsOnly: EXPECT_EQ(lines_starting(r.transcript, "stream start"), 0u); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- No camera, or a camera that refuses: one line, exit 1 ----

struct RefusalCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> knobs;
  const char *message;
  std::vector<std::string> text;  // what is still answered
  // The answer is what arrived before the timeout: the start of `text`, on a slow machine less.
  bool partial = false;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c) { return os << c.name; }

const char *kNoCamera = "no camera found";
const char *kNoCameraOrOpen = "no camera found, or it could not be opened";
const char *kOpenRefused = "the camera was found but could not be opened (no permission)";
const char *kStreamRefused = "the camera refused to start streaming";
const char *kCameraLeft = "the camera was disconnected during the command";

// The timeout is an hour in the rows that must not wait for it: a failed connection is reported
// as soon as the library's worker gives up.
const RefusalCase kRefusals[] = {
    {"list_no_camera", {"--timeout", "3600", "list"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCamera, {}},
    {"get_no_camera", {"--timeout", "3600", "get", "hue"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCamera, {}},
    {"set_no_camera", {"--timeout", "3600", "set", "hue=1"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCamera, {}},
    {"focus_no_camera", {"--timeout", "3600", "focus"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCamera, {}},
    {"firmware_no_camera", {"--timeout", "3600", "firmware"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCamera, {}},
    {"watch_no_camera", {"--timeout", "3600", "watch"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCamera, {}},
    {"formats_no_camera", {"--timeout", "3600", "formats"}, {"TARQEN_VCAM_PRESENT=0"}, kNoCameraOrOpen, {}},
    {"snapshot_no_camera",
     {"--timeout", "3600", "snapshot", "{dir}/x.jpg"},
     {"TARQEN_VCAM_PRESENT=0"},
     kNoCameraOrOpen,
     {}},
    {"other_camera_only", {"--timeout", "3600", "get", "hue"}, {"TARQEN_VCAM_ID=1234:5678"}, kNoCamera, {}},
    {"get_open_refused", {"--timeout", "3600", "get", "hue"}, {"TARQEN_VCAM_FAIL=open"}, kOpenRefused, {}},
    {"watch_open_refused", {"--timeout", "3600", "watch"}, {"TARQEN_VCAM_FAIL=open"}, kOpenRefused, {}},
    {"snapshot_open_refused",
     {"--timeout", "3600", "snapshot", "{dir}/x.jpg"},
     {"TARQEN_VCAM_FAIL=open"},
     kNoCameraOrOpen,
     {}},
    // Nothing but a stream needs a status report; these never get one.
    {"get_exposure_status_unreadable",
     {"--timeout", "600", "get", "hue", "exposure"},
     {"TARQEN_VCAM_FAIL=status-read"},
     "exposure: the camera has sent no status report with it",
     {"hue=0"}},
    {"get_exposure_status_not_asked",
     {"--timeout", "600", "get", "exposure"},
     {"TARQEN_VCAM_FAIL=status-request"},
     "exposure: the camera has sent no status report with it",
     {}},
    {"get_exposure_status_cut_short",
     {"--timeout", "600", "get", "exposure"},
     {"TARQEN_VCAM_FAIL=status-short"},
     "exposure: the camera has sent no status report with it",
     {}},
    {"list_exposure_status_unreadable",
     {"--timeout", "600", "list"},
     {"TARQEN_VCAM_FAIL=status-read"},
     "exposure: the camera has sent no status report with it",
     {}},
    {"snapshot_stream_refused",
     {"--timeout", "3600", "snapshot", "{dir}/x.jpg"},
     {"TARQEN_VCAM_FAIL=commit"},
     kStreamRefused,
     {}},
    {"get_controls_refused",
     {"--timeout", "600", "get", "exposure", "contrast"},
     {"TARQEN_VCAM_FAIL=controls"},
     "contrast: the camera did not answer",
     {"exposure=7"}},
    {"list_controls_refused",
     {"--timeout", "600", "list"},
     {"TARQEN_VCAM_FAIL=controls"},
     "brightness: the camera did not answer",
     {}},
    {"set_controls_refused",
     {"--timeout", "600", "set", "brightness=5"},
     {"TARQEN_VCAM_FAIL=controls"},
     "brightness: the camera did not report its range",
     {}},
    {"get_ae_lock",
     {"--timeout", "600", "get", "hue", "ae-lock"},
     {},
     "ae-lock: not readable (the camera does not report it)",
     {"hue=0"}},
    {"firmware_refused",
     {"--timeout", "600", "firmware"},
     {"TARQEN_VCAM_FAIL=firmware-read"},
     "the camera did not answer the firmware query",
     {}},
    // These wait out a short timeout.
    // These wait out their timeout once connected.
    {"exposure_never_reported",
     {"--timeout", "2", "set", "exposure=9"},
     {script({kIdle})},
     "exposure: the camera reports 7, not 9 after 2 s",
     {"exposure=7"}},
    {"focus_never_focused",
     {"--timeout", "2", "focus"},
     {script({kIdle, kSearching})},
     "the camera did not report focus within 2 s",
     {"exposure 7", "focus-status 0", "focus-mode 1", "white-balance 5000"},
     true},
    {"snapshot_of_garbage",
     {"--timeout", "2", "snapshot", "{dir}/x.jpg"},
     {"TARQEN_VCAM_FRAMES=garbage"},
     "no whole MJPEG frame of 1024x768 arrived within 2 s",
     {}},
    {"snapshot_of_cut_frames",
     {"--timeout", "1.5", "snapshot", "{dir}/x.jpg", "--size", "640x480"},
     {"TARQEN_VCAM_FRAMES=truncated"},
     "no whole MJPEG frame of 640x480 arrived within 1.5 s",
     {}},
    {"snapshot_of_oversized_frames",
     {"--timeout", "2", "snapshot", "{dir}/x.jpg", "--size", "800x600"},
     {"TARQEN_VCAM_FRAMES=oversize"},
     "no whole MJPEG frame of 800x600 arrived within 2 s",
     {}},
    // The camera leaves while the command waits for a frame; the hour-long timeout must not be
    // waited out.
    {"snapshot_camera_leaves",
     {"--timeout", "3600", "snapshot", "{dir}/x.jpg"},
     {"TARQEN_VCAM_FRAMES=garbage", "TARQEN_VCAM_FAIL=unplug=0.5"},
     kCameraLeft,
     {}},
    // The camera leaves as soon as it is opened, before the command has asked it anything.
    {"get_camera_leaves",
     {"--timeout", "3600", "get", "brightness"},
     {"TARQEN_VCAM_FAIL=unplug-open=0"},
     kCameraLeft,
     {}},
    {"focus_camera_leaves", {"--timeout", "3600", "focus"}, {"TARQEN_VCAM_FAIL=unplug-open=0"}, kCameraLeft, {}},
};

class Refusals : public CtlProgram, public ::testing::WithParamInterface<RefusalCase> {};

// Catches a failure passed off as an answer (exit 0, a made-up value, a file written), a cause that
// is not named or named wrongly, and a program that waits out its timeout for a connection that
// has already failed (the hour-long rows would not end within the test's deadline).
TEST_P(Refusals, OneLineExitOne) {
  const RefusalCase &c = GetParam();
  tarqen_test::ChildProcess child(argv(c.args), environment(c.knobs));
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{std::string("tarqen_cam_ctl: ") + c.message});
  std::vector<std::string> text = lines_of(r.out);
  if (c.partial && text.size() < c.text.size()) {
    EXPECT_EQ(text, std::vector<std::string>(c.text.begin(), c.text.begin() + text.size()));
  } else {
    EXPECT_EQ(text, c.text);
  }
  EXPECT_FALSE(std::ifstream(dir_.path() + "/x.jpg").good());
}

INSTANTIATE_TEST_SUITE_P(Causes, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- watch ----

const std::vector<std::string> kWatchEvents = {
    "exposure 7",  "focus-status 0", "focus-mode 1",       "white-balance 5000",  // the first report
    "exposure 9",  "focus-status 1", "white-balance 5400",                        // what changed in the second
    "exposure 10", "focus-mode 0",                                                // and in the third, repeated after
};

class Watch : public CtlProgram, public ::testing::WithParamInterface<bool> {};

// Catches an event lost, doubled or renamed, one printed for a field that did not change, a watch
// that does not end on SIGINT, and one that ends without giving the camera back.
TEST_P(Watch, EventsUntilInterrupted) {
  const bool as_json = GetParam();
  std::vector<std::string> args = {"watch"};
  if (as_json) args.insert(args.begin(), "--json");
  tarqen_test::ChildProcess child(argv(args), environment({script({kIdle, kBrighter, kManual})}));
  ASSERT_TRUE(
      child.wait_out([](const std::string &out) { return lines_of(out).size() >= kWatchEvents.size(); }, kDeadline))
      << child.out() << child.err();
  // One more poll of the repeating report, which must print nothing.
  const std::string polls = "ctrl a1 81 0f00 0600 16 ";
  const std::size_t seen = count_of(tarqen_test::read_file(log_path()), polls);
  ASSERT_TRUE(tarqen_test::wait_for_file(
      log_path(), [&](const std::string &log) { return count_of(log, polls) > seen; }, kDeadline));
  child.send_signal(SIGINT);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{});
  std::vector<std::string> expected = kWatchEvents;
  if (as_json) {
    for (std::string &line : expected) {
      const std::size_t space = line.rfind(' ');
      line = json{{"name", line.substr(0, space)}, {"value", std::stoi(line.substr(space + 1))}}.dump();
    }
    std::vector<std::string> got;
    for (const std::string &line : lines_of(r.out)) got.push_back(json::parse(line).dump());
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_EQ(lines_of(r.out), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Output, Watch, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Json") : std::string("Text"); });

// Catches --seconds being ignored (the watch would run until the test's deadline).
TEST_F(CtlProgram, WatchEndsAfterItsSeconds) {
  const Outcome r = run({"watch", "--seconds", "1.5"}, {script({kIdle})});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string &line : lines_of(r.out)) {
    EXPECT_NE(std::find(kWatchEvents.begin(), kWatchEvents.begin() + 4, line), kWatchEvents.begin() + 4) << line;
  }
}

// ---- watch, the camera leaving and coming back ----

struct CameraReturnCase {
  const char *name;
  bool json;
  std::optional<double> seconds;  // the watch ends by itself; otherwise at SIGINT
};

std::ostream &operator<<(std::ostream &os, const CameraReturnCase &c) { return os << c.name; }

const CameraReturnCase kCameraReturns[] = {
    {"text_until_interrupted", false, std::nullopt},
    {"json_until_interrupted", true, std::nullopt},
    // Long enough for the camera's return on a loaded machine.
    {"text_for_its_seconds", false, 25},
};

class WatchCameraReturn : public CtlProgram, public ::testing::WithParamInterface<CameraReturnCase> {};

// Catches a watch that ends, goes quiet or complains when its camera leaves, one that misses the
// return or reports it before the loss, one that stops reading the camera once it is back, and one
// that does not end as asked or ends without giving the camera back.
TEST_P(WatchCameraReturn, FollowsTheCamera) {
  const CameraReturnCase &c = GetParam();
  // The camera leaves a second after it is opened and is back half a second later, once. The
  // library asks for a report at most once a second, so the change to kBrighter, five reports on,
  // is read only after the return.
  const std::vector<std::string> knobs = {"TARQEN_VCAM_FAIL=unplug-open=1,return=0.5,cycles=1",
                                          script({kIdle, kIdle, kIdle, kIdle, kIdle, kBrighter})};
  std::vector<std::string> args = {"--timeout", "3600", "watch"};
  if (c.json) args.insert(args.begin(), "--json");
  if (c.seconds) args.insert(args.end(), {"--seconds", std::to_string(*c.seconds)});
  tarqen_test::ChildProcess child(argv(args), environment(knobs));
  // The last line expected, in either form.
  ASSERT_TRUE(child.wait_out([](const std::string &out) { return out.find("5400") != std::string::npos; }, kDeadline))
      << child.out() << child.err();
  if (!c.seconds) child.send_signal(SIGINT);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{});
  ASSERT_FALSE(r.transcript.empty());
  EXPECT_EQ(lines_starting(r.transcript, "unplug"), 1u);
  EXPECT_EQ(r.transcript.back(), "close");

  const std::vector<std::string> first(kWatchEvents.begin(), kWatchEvents.begin() + 4);
  const std::vector<std::string> changed(kWatchEvents.begin() + 4, kWatchEvents.begin() + 7);
  auto as_output = [&](const std::vector<std::string> &events, const char *camera) {
    std::vector<std::string> lines;
    if (camera) lines.push_back(c.json ? json{{"camera", camera}}.dump() : std::string("camera ") + camera);
    for (const std::string &line : events) {
      const std::size_t space = line.rfind(' ');
      lines.push_back(
          c.json ? json{{"name", line.substr(0, space)}, {"value", std::stoi(line.substr(space + 1))}}.dump() : line);
    }
    return lines;
  };
  auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  std::vector<std::string> got;
  for (const std::string &line : lines_of(r.out)) got.push_back(c.json ? json::parse(line).dump() : line);
  // The first report may be read before the camera leaves or only once it is back.
  const std::vector<std::string> read_before = joined({as_output(first, nullptr), as_output({}, "disconnected"),
                                                       as_output({}, "reconnected"), as_output(changed, nullptr)});
  const std::vector<std::string> read_after = joined({as_output({}, "disconnected"), as_output({}, "reconnected"),
                                                      as_output(first, nullptr), as_output(changed, nullptr)});
  EXPECT_TRUE(got == read_before || got == read_after) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Endings, WatchCameraReturn, ::testing::ValuesIn(kCameraReturns),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- SIGINT and SIGTERM while a command waits ----

struct InterruptCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> knobs;
  int signal;
  int status;
};

std::ostream &operator<<(std::ostream &os, const InterruptCase &c) { return os << c.name; }

const InterruptCase kInterrupts[] = {
    // Ctrl-C is how a watch is meant to end; the other signals end it as any command.
    {"watch_sigterm", {"--timeout", "3600", "watch"}, {}, SIGTERM, 128 + SIGTERM},
    {"watch_sighup", {"--timeout", "3600", "watch"}, {}, SIGHUP, 128 + SIGHUP},
    {"set_sighup", {"--timeout", "3600", "set", "exposure=3"}, {script({kIdle})}, SIGHUP, 128 + SIGHUP},
    {"watch_sigint", {"--json", "--timeout", "3600", "watch", "--seconds", "3600"}, {}, SIGINT, 0},
    {"snapshot_waiting_for_a_frame",
     {"--timeout", "3600", "snapshot", "{dir}/x.jpg"},
     {"TARQEN_VCAM_FRAMES=garbage"},
     SIGINT,
     130},
    {"focus_waiting_for_focus", {"--timeout", "3600", "focus"}, {script({kSearching})}, SIGINT, 130},
    {"set_waiting_for_exposure", {"--timeout", "3600", "set", "exposure=3"}, {script({kIdle})}, SIGINT, 130},
};

class Interrupts : public CtlProgram, public ::testing::WithParamInterface<InterruptCase> {};

// Catches a command that dies on the signal with the camera still streaming and its interfaces
// claimed (the camera would not be given back), or one that does not end at all.
TEST_P(Interrupts, CameraGivenBack) {
  const InterruptCase &c = GetParam();
  tarqen_test::ChildProcess child(argv(c.args), environment(c.knobs));
  ASSERT_TRUE(tarqen_test::wait_for_file(log_path(), connected, kDeadline));
  child.send_signal(c.signal);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.complaints(),
            c.status == 0 ? std::vector<std::string>{} : std::vector<std::string>{"tarqen_cam_ctl: interrupted"});
  ASSERT_FALSE(r.transcript.empty());
  EXPECT_EQ(r.transcript.back(), "close");
  EXPECT_FALSE(std::ifstream(dir_.path() + "/x.jpg").good());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupts, ::testing::ValuesIn(kInterrupts),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- snapshot ----

struct SnapshotCase {
  const char *name;
  std::vector<std::string> size;
  const char *frames;
  int width;
  int height;
};

std::ostream &operator<<(std::ostream &os, const SnapshotCase &c) { return os << c.name; }

const SnapshotCase kSnapshots[] = {
    {"default_size", {}, "good", 1024, 768},
    {"vga", {"--size", "640x480"}, "good", 640, 480},
    {"hd", {"--size", "1280x720"}, "good", 1280, 720},
    {"default_size_without_tables", {}, "no-huffman", 1024, 768},
    {"svga_without_tables", {"--size", "800x600"}, "no-huffman", 800, 600},
    {"hd_without_tables", {"--size", "1280x720"}, "no-huffman", 1280, 720},
};

class Snapshots : public CtlProgram, public ::testing::WithParamInterface<SnapshotCase> {};

// Catches a file that a decoder cannot open (a frame cut short, tables missing or wrong), a
// picture of another size than asked, and one that is not the camera's (bars out of order).
TEST_P(Snapshots, DecodesToTheBars) {
  const SnapshotCase &c = GetParam();
  const std::string path = dir_.path() + "/snap.jpg";
  std::vector<std::string> args = {"--timeout", "600", "snapshot", path};
  args.insert(args.end(), c.size.begin(), c.size.end());
  const Outcome r = run(args, {std::string("TARQEN_VCAM_FRAMES=") + c.frames});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + "\n");
  EXPECT_EQ(lines_starting(r.transcript,
                           "stream start MJPEG " + std::to_string(c.width) + "x" + std::to_string(c.height) + " 30"),
            1u);
  const std::string file = tarqen_test::read_file(path);
  // A frame sent without tables is written with them: not every decoder has its own copy.
  const std::size_t scan = file.find("\xff\xda");
  const std::size_t tables = file.find("\xff\xc4");
  EXPECT_TRUE(tables != std::string::npos && tables < scan);
  const tarqen_test::Picture picture = tarqen_test::decode_jpeg(file);
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(picture.width, c.width);
  EXPECT_EQ(picture.height, c.height);
  EXPECT_EQ(tarqen_test::check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 24), "");
}

INSTANTIATE_TEST_SUITE_P(Frames, Snapshots, ::testing::ValuesIn(kSnapshots),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches a path written into JSON unescaped (quotes, backslashes, control characters) or as
// bytes that are not UTF-8, and a size or byte count given as a string or wrongly.
TEST_F(CtlProgram, SnapshotJsonNamesAnyPath) {
  const std::string path = dir_.path() + "/a \"quoted\" \\ tab\t\xff.jpg";
  const Outcome r = run({"--timeout", "600", "--json", "snapshot", path, "--size", "640x480"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const json answer = json::parse(lines[0]);
  const std::string written = tarqen_test::read_file(path);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(answer, (json{{"path", dir_.path() + "/a \"quoted\" \\ tab\t\xef\xbf\xbd.jpg"},
                          {"width", 640},
                          {"height", 480},
                          {"bytes", written.size()}}));
}

// ---- Commands without a stream ----

struct QuietCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> knobs;
};

std::ostream &operator<<(std::ostream &os, const QuietCase &c) { return os << c.name; }

const QuietCase kQuiet[] = {
    {"list", {"list"}, {}},
    {"get", {"get", "brightness"}, {}},
    {"set", {"set", "brightness=5", "exposure=3"}, {script({kIdle, "00030001000013880000000000000000"})}},
    {"firmware", {"firmware"}, {}},
    {"focus", {"focus"}, {script({kIdle, kFocused})}},
    {"watch", {"watch", "--seconds", "1"}, {}},
};

class Quiet : public CtlProgram, public ::testing::WithParamInterface<QuietCase> {};

// Catches a command that needs no frames starting a stream all the same (the streaming interface
// taken from its kernel driver, a stream negotiated and run) and a successful command that leaves
// anything on standard error (the stream control block, libuvc's complaints).
TEST_P(Quiet, NoStreamNothingOnStandardError) {
  const Outcome r = run(GetParam().args, GetParam().knobs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_starting(r.transcript, "stream start"), 0u);
  EXPECT_EQ(lines_starting(r.transcript, "detach 1"), 0u);
  EXPECT_GE(lines_starting(r.transcript, "open"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, Quiet, ::testing::ValuesIn(kQuiet),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Output that cannot be written ----

struct LostOutputCase {
  const char *name;
  std::vector<std::string> args;
  bool output_closed;  // standard output closed (`>&-`), or else on /dev/full
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const LostOutputCase &c) { return os << c.name; }

const LostOutputCase kLostOutputs[] = {
    {"firmware_to_a_full_disk", {"firmware"}, false, "cannot write the answer: No space left on device"},
    {"json_list_to_a_full_disk", {"--json", "list"}, false, "cannot write the answer: No space left on device"},
    {"watch_to_a_full_disk", {"watch"}, false, "cannot write the answer: No space left on device"},
    {"firmware_to_nowhere", {"firmware"}, true, "cannot write the answer: Bad file descriptor"},
    {"get_to_nowhere", {"get", "hue"}, true, "cannot write the answer: Bad file descriptor"},
};

class LostOutput : public CtlProgram, public ::testing::WithParamInterface<LostOutputCase> {};

// Catches an answer that did not arrive reported as success (exit 0), and one written into the
// file that took the closed descriptor (here the camera's transcript).
TEST_P(LostOutput, ExitOneWithTheCause) {
  const LostOutputCase &c = GetParam();
  tarqen_test::Descriptors descriptors;
  const int full = c.output_closed ? -1 : open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (c.output_closed) {
    descriptors.closed = {STDOUT_FILENO};
  } else {
    ASSERT_GE(full, 0);
    descriptors.output = full;
  }
  tarqen_test::ChildProcess child(argv(c.args), environment({}), descriptors);
  if (full >= 0) close(full);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{std::string("tarqen_cam_ctl: ") + c.message});
  for (const std::string &line : r.transcript) {
    EXPECT_TRUE(starts_with(line, "ctrl ") || starts_with(line, "open") || starts_with(line, "close") ||
                starts_with(line, "stream ") || starts_with(line, "detach ") || starts_with(line, "attach "))
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, LostOutput, ::testing::ValuesIn(kLostOutputs),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches the library's and libuvc's lines landing in the file that took a closed standard error
// (the camera's transcript), and a closed standard error failing the command.
TEST_F(CtlProgram, ClosedStandardErrorTakesNothingElse) {
  tarqen_test::Descriptors descriptors;
  descriptors.closed = {STDERR_FILENO};
  tarqen_test::ChildProcess child(argv({"--verbose", "get", "hue"}), environment({}), descriptors);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hue=0\n");
  for (const std::string &line : r.transcript) {
    EXPECT_TRUE(starts_with(line, "ctrl ") || starts_with(line, "open") || starts_with(line, "close") ||
                starts_with(line, "stream ") || starts_with(line, "detach ") || starts_with(line, "attach "))
        << line;
  }
}

// ---- A reader that goes away, a terminal that hangs up ----

// Catches a command killed by SIGPIPE with the camera still claimed (`focus | head -c1`), and a
// watch that never notices its reader has gone while nothing changes (`watch | head -n1`): the test
// would reach its deadline.
TEST_F(CtlProgram, ReaderGoneGivesTheCameraBack) {
  for (const bool reader_gone_first : {true, false}) {
    SCOPED_TRACE(reader_gone_first ? "focus, reader gone before the first line" : "watch, reader gone later");
    std::remove(log_path().c_str());
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    tarqen_test::Descriptors descriptors;
    descriptors.output = pipe_ends[1];
    const std::vector<std::string> args =
        reader_gone_first ? std::vector<std::string>{"--timeout", "600", "focus"} : std::vector<std::string>{"watch"};
    if (reader_gone_first) close(pipe_ends[0]);
    tarqen_test::ChildProcess child(argv_under_env("--default-signal=PIPE", args),
                                    environment({script({kIdle, kSearching})}), descriptors);
    close(pipe_ends[1]);
    if (!reader_gone_first) {
      // Its four events written, the watch sees no change again.
      ASSERT_TRUE(tarqen_test::wait_for_file(
          log_path(), [](const std::string &log) { return count_of(log, "ctrl a1 81 0f00 0600 16 ") >= 2; },
          kDeadline));
      close(pipe_ends[0]);
    }
    const Outcome r = finish(child);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    EXPECT_EQ(r.complaints(), std::vector<std::string>{});
  }
}

// ---- A camera that stops answering ----

// libuvc gives a control request no timeout; the camera here never answers one.
constexpr const char *kControlsHang = "TARQEN_VCAM_FAIL=controls-hang";

// Catches a --timeout that does not bound a request the camera never answers (the command would
// run until the test's deadline) and a stuck command that a quit signal does not end. The handle
// stays with the request that never returns, but the stream is stopped.
TEST_F(CtlProgram, TimeoutBoundsARequestThatNeverReturns) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "ended by SIGINT" : "ended by its timeout");
    std::remove(log_path().c_str());
    const std::vector<std::string> args = {"--timeout", interrupt ? "3600" : "2", "get", "brightness"};
    tarqen_test::ChildProcess child(argv(args), environment({kControlsHang}));
    if (interrupt) {
      ASSERT_TRUE(tarqen_test::wait_for_file(
          log_path(), [](const std::string &log) { return log.find(" hang\n") != std::string::npos; }, kDeadline));
      child.send_signal(SIGINT);
    }
    const std::optional<int> status = child.wait_exit(kDeadline);
    EXPECT_EQ(status, interrupt ? 128 + SIGINT : 1) << child.err();
    Outcome r;
    r.err = child.err();
    EXPECT_EQ(r.complaints(),
              std::vector<std::string>{interrupt ? "tarqen_cam_ctl: interrupted"
                                                 : "tarqen_cam_ctl: the camera did not answer within 2 s"});
    EXPECT_EQ(child.out(), "");
    const std::vector<std::string> transcript = lines_of(tarqen_test::read_file(log_path()));
    EXPECT_EQ(lines_starting(transcript, "stream start"), lines_starting(transcript, "stream stop"));
  }
}

// ---- Signals ignored at start, an interrupted wait for a reader ----

// Catches a watch started with SIGINT ignored (a background job of a shell) that a Ctrl-C to its
// group still ends: it would end on the SIGINT with 0, before the SIGTERM sent after it.
TEST_F(CtlProgram, SignalIgnoredAtStartStaysIgnored) {
  tarqen_test::ChildProcess child(argv_under_env("--ignore-signal=INT", {"watch"}), environment({}));
  ASSERT_TRUE(tarqen_test::wait_for_file(log_path(), connected, kDeadline));
  child.send_signal(SIGINT);
  child.send_signal(SIGTERM);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
}

// Catches Ctrl-C while snapshot waits for a reader of a named pipe reported as a failure to write
// ("Interrupted system call", exit 1) instead of as an interrupt.
TEST_F(CtlProgram, InterruptedWhileWaitingForAPipesReader) {
  const std::string fifo = dir_.path() + "/viewer";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tarqen_test::ChildProcess child(argv({"--timeout", "600", "snapshot", fifo, "--size", "640x480"}), environment({}));
  // The frame taken and the camera given back, it waits for a reader.
  ASSERT_TRUE(tarqen_test::wait_for_file(
      log_path(),
      [](const std::string &log) {
        const std::size_t stop = log.find("stream stop");
        return stop != std::string::npos && log.find("\nclose\n", stop) != std::string::npos;
      },
      kDeadline));
  child.send_signal(SIGINT);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{"tarqen_cam_ctl: interrupted"});
  EXPECT_EQ(r.out, "");
}

// ---- snapshot: the old picture, its mode, standard output ----

// Catches a failed write that destroys the picture already there (it was truncated and then only
// partly written), and a temporary file left behind. The file size limit stands in for a full file
// system.
TEST_F(CtlProgram, FailedSnapshotKeepsTheOldPicture) {
  const std::string path = dir_.path() + "/snap.jpg";
  const std::string old_picture(2000, 'p');
  { std::ofstream(path) << old_picture; }
  std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\""};
  const std::vector<std::string> program =
      argv_under_env("--ignore-signal=XFSZ", {"--timeout", "600", "snapshot", path});
  args.insert(args.end(), program.begin(), program.end());
  tarqen_test::ChildProcess child(args, environment({}));
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.complaints(), std::vector<std::string>{"tarqen_cam_ctl: cannot write " + path + ": File too large"});
  EXPECT_EQ(tarqen_test::read_file(path), old_picture);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"snap.jpg", "transcript"}));
}

struct ModeCase {
  const char *name;
  mode_t mode;
  bool through_link;
};

std::ostream &operator<<(std::ostream &os, const ModeCase &c) { return os << c.name; }

const ModeCase kModes[] = {
    {"private", 0600, false},
    {"private_through_a_link", 0600, true},
    {"group_readable", 0640, false},
};

class SnapshotReplaces : public CtlProgram, public ::testing::WithParamInterface<ModeCase> {};

// Catches a replaced picture that takes the new file's mode (a private picture becoming
// world-readable), a link replaced by a file of its own, and a picture not replaced at all.
TEST_P(SnapshotReplaces, KeepingTheModeAndTheLink) {
  const ModeCase &c = GetParam();
  const std::string file = dir_.path() + "/snap.jpg";
  const std::string link = dir_.path() + "/latest.jpg";
  { std::ofstream(file) << "old"; }
  ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
  if (c.through_link) {
    ASSERT_EQ(symlink("snap.jpg", link.c_str()), 0);
  }
  const std::string named = c.through_link ? link : file;
  const Outcome r = run({"--timeout", "600", "snapshot", named, "--size", "640x480"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, named + "\n");
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, c.mode);
  EXPECT_EQ(tarqen_test::decode_jpeg(tarqen_test::read_file(file)).width, 640);
  if (c.through_link) {
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SnapshotReplaces, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches `snapshot -` writing a file named "-" and printing its name, and a path that names
// standard output getting the path line appended to the picture.
TEST_F(CtlProgram, SnapshotToStandardOutput) {
  for (const char *name : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(name);
    const Outcome r = run({"--timeout", "600", "snapshot", name, "--size", "640x480"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\xff\xd9");
    const tarqen_test::Picture picture = tarqen_test::decode_jpeg(r.out);
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(tarqen_test::check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 24), "");
  }
}

// ---- --version, and get's answer given back to set ----

// Catches a --version that is missing, not the library's version, or not an answer (exit 0, on
// standard output, nothing sent).
TEST_F(CtlProgram, VersionIsTheLibrarys) {
  const Outcome r = run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("tarqen_cam_ctl ") + TARQEN_CAM_VERSION_STRING + "\n");
  EXPECT_EQ(r.transcript, std::vector<std::string>{});
}

// Catches a get answer that set does not take back (a name or a value in another form).
TEST_F(CtlProgram, GetAnswerFeedsSet) {
  const Outcome got = run({"get"});
  ASSERT_EQ(got.status, 0) << got.err;
  std::vector<std::string> args = {"--timeout", "600", "set"};
  const std::vector<std::string> answer = lines_of(got.out);
  ASSERT_FALSE(answer.empty());
  args.insert(args.end(), answer.begin(), answer.end());
  const Outcome set = run(args);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(lines_of(set.out), answer);
}

// ---- --verbose ----

// A connection that opens the camera and streams nothing.
const std::vector<std::string> kProgress = {"UVC initialized", "Device found", "Device opened", "Device closed",
                                            "UVC exited"};

class Verbose : public CtlProgram, public ::testing::WithParamInterface<bool> {};

// Catches the library's progress lines reaching standard output (a script reading the answer would
// read them too), and --verbose not showing them on standard error.
TEST_P(Verbose, ProgressOnStandardErrorOnly) {
  const bool verbose = GetParam();
  std::vector<std::string> args = {"get", "hue"};
  if (verbose) args.insert(args.begin(), "--verbose");
  const Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hue=0\n");
  std::vector<std::string> progress;
  for (const std::string &line : lines_of(r.err)) {
    if (std::find(kProgress.begin(), kProgress.end(), line) != kProgress.end()) progress.push_back(line);
  }
  EXPECT_EQ(progress, verbose ? kProgress : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Progress, Verbose, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("On") : std::string("Off"); });

class VerboseSnapshot : public CtlProgram, public ::testing::WithParamInterface<bool> {};

// Catches a successful snapshot that leaves the stream control block on standard error, and
// --verbose that does not show it in its place among the progress lines (after the camera was
// opened, before the stream ran).
TEST_P(VerboseSnapshot, StreamControlBlockOnlyWithVerbose) {
  const bool verbose = GetParam();
  const std::string path = dir_.path() + "/snap.jpg";
  std::vector<std::string> args = {"--timeout", "600", "snapshot", path};
  if (verbose) args.insert(args.begin(), "--verbose");
  const Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + "\n");
  if (!verbose) {
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{tarqen_test::kClaimAgainLine});
    return;
  }
  std::vector<std::string> expected = {"UVC initialized", "Device found", "Device opened"};
  for (const std::string &label : tarqen_test::stream_control_labels()) expected.push_back(label);
  expected.insert(expected.end(),
                  {tarqen_test::kClaimAgainLine, "Streaming...", "Done streaming.", "Device closed", "UVC exited"});
  std::vector<std::string> seen;
  for (const std::string &line : lines_of(r.err)) seen.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(seen, expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Snapshot, VerboseSnapshot, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("On") : std::string("Off"); });

// ---- help ----

// The examples of README.md's section on the program, as it prints them.
std::vector<std::string> readme_examples() {
  std::ifstream readme(README_PATH);
  std::vector<std::string> examples;
  for (std::string line; std::getline(readme, line);) {
    const std::size_t at = line.find("tarqen_cam_ctl ");
    if (starts_with(line, "    ") && at != std::string::npos && line.find_first_not_of(' ') == at) {
      examples.push_back(line.substr(at));
    }
  }
  return examples;
}

// Catches README examples and --help drifting apart, and a --help that is not an answer (exit 0,
// on standard output, nothing sent).
TEST_F(CtlProgram, HelpShowsTheReadmeExamples) {
  const std::vector<std::string> examples = readme_examples();
  ASSERT_GE(examples.size(), 8u);
  const Outcome r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string &example : examples) {
    EXPECT_NE(r.out.find("  " + example + "\n"), std::string::npos) << example;
  }
  EXPECT_EQ(r.transcript, std::vector<std::string>{});
}

}  // namespace
