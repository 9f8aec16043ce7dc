// The standard picture controls: every getter with every query kind, every setter, and the faults.
#include <array>
#include <functional>

#include "camera_fixture.h"
#include "case_name.h"

namespace tarqen_test {
namespace {

// The sentinel fits in an int16_t, so it keeps its value in both the 16-bit and the int outputs.
// It also lies outside the values in kControls, which run from -180 to 6500, so it cannot pass for
// a camera answer.
constexpr int32_t kUntouched = -7777;

// Each getter, called with an output that holds a sentinel; returns what the output holds after.
using Reader = int32_t (*)(int kind);

// The getter is a template argument, not a parameter, so each instantiation is a plain function
// that matches Reader and can sit in the kControls table.
template <void (*Get)(int16_t *, int)>
int32_t read_word(int kind) {
  int16_t v = kUntouched;
  Get(&v, kind);
  return v;
}

// The bool getters write one byte; a byte sentinel shows whether they wrote at all.
template <void (*Get)(bool *, int)>
int32_t read_flag(int kind) {
  // 0xA5 is neither 0 nor 1, so storing either bool value changes it. Keeping the storage as
  // uint8_t also avoids reading a bool that holds an invalid bit pattern when the getter wrote
  // nothing.
  uint8_t storage = 0xA5;
  Get(reinterpret_cast<bool *>(&storage), kind);
  return storage == 0xA5 ? kUntouched : storage;
}

// This getter takes an int pointer, so it fits neither read_word nor read_flag and needs its own
// Reader.
int32_t read_frequency(int kind) {
  int v = kUntouched;
  quorva_getFrequency(&v, kind);
  return v;
}

// One row holds both sides of a getter test: the function to call, and the unit, selector, length
// and values from which the expected request line and result are built.
struct Control {
  const char *getter;
  Reader read;
  uint8_t entity, selector;
  int length;
  // The order matches kinds 0, 1 and 2, so a kind indexes the array directly. The current value
  // has no slot, and indexing with its kind would run past the end.
  std::array<int32_t, 3> camera;    // default, maximum, minimum as the camera answers them
  int32_t (*convert)(int32_t raw);  // what the getter makes of the camera's value
};

int32_t as_is(int32_t raw) { return raw; }
int32_t on_flag(int32_t raw) { return raw != 0 ? 1 : 0; }
// The camera's flag means automatic focus while the getter reports manual, so the sense flips: a
// raw 1 becomes 0.
int32_t manual_flag(int32_t raw) { return raw == 0 ? 1 : 0; }
// A mode the getter does not report maps to the sentinel. The camera's maximum is 2, so the
// Frequency/Maximum case expects an untouched output although the request itself succeeds.
int32_t frequency_mode(int32_t raw) { return raw == 0 || raw == 1 ? raw : kUntouched; }

// The camera's defaults, maxima and minima (the virtual camera's control table).
const Control kControls[] = {
    {"Brightness", read_word<quorva_getBrightness>, 3, 0x02, 2, {0, 64, -64}, as_is},
    {"Contrast", read_word<quorva_getContrast>, 3, 0x03, 2, {50, 100, 0}, as_is},
    {"Gamma", read_word<quorva_getGamma>, 3, 0x09, 2, {300, 500, 100}, as_is},
    {"Hue", read_word<quorva_getHue>, 3, 0x06, 2, {0, 180, -180}, as_is},
    {"Saturation", read_word<quorva_getSaturation>, 3, 0x07, 2, {64, 100, 0}, as_is},
    {"Sharpness", read_word<quorva_getSharpness>, 3, 0x08, 2, {3, 7, 0}, as_is},
    {"WhiteBalance", read_word<quorva_getWhiteBalance>, 3, 0x0A, 2, {4600, 6500, 2800}, as_is},
    {"AutoWhiteBalance", read_flag<quorva_getAutoWhiteBalance>, 3, 0x0B, 1, {1, 1, 0}, on_flag},
    {"Focus", read_flag<quorva_getFocus>, 2, 0x08, 1, {1, 1, 0}, manual_flag},
    {"FocusValue", read_word<quorva_getFocusValue>, 2, 0x06, 2, {68, 1023, 0}, as_is},
    {"Frequency", read_frequency, 3, 0x05, 1, {1, 2, 0}, frequency_mode},
};

// The pointer refers to an element of kControls, which has static storage and so outlives the
// generated cases.
struct GetterCase {
  const Control *control;
  int kind;
};

// Indexed by query kind, as is kRequestOfKind below. The two arrays must stay in the same order,
// or a case would be named after one kind and expect the request of another.
const char *const kKindNames[] = {"Default", "Maximum", "Minimum", "Current"};
// The UVC request codes GET_DEF, GET_MAX, GET_MIN and GET_CUR, in the order of kKindNames.
constexpr uint8_t kRequestOfKind[] = {0x87, 0x83, 0x82, 0x81};

std::ostream &operator<<(std::ostream &os, const GetterCase &c) {
  return os << c.control->getter << "/" << kKindNames[c.kind];
}

// Joined with an underscore, not the slash used for printing, because googletest accepts only
// letters, digits and underscores in the name of a parameterized case.
std::string case_name(const GetterCase &c) { return std::string(c.control->getter) + "_" + kKindNames[c.kind]; }

std::vector<GetterCase> all_getter_cases() {
  std::vector<GetterCase> cases;
  // The loop variable must be a reference: its address is stored in the case, and the address of a
  // copy would dangle after the iteration.
  for (const Control &control : kControls) {
    for (int kind = 0; kind < 4; ++kind) cases.push_back({&control, kind});
  }
  return cases;
}

class GetterTest : public CameraTest, public ::testing::WithParamInterface<GetterCase> {};

// Catches a wrong request code for a kind, a wrong unit, selector or length, a value read through
// the wrong type or converted in the wrong sense, and a frequency mode 2 written out.
TEST_P(GetterTest, AsksTheCameraAndWritesItsAnswer) {
  const Control &c = *GetParam().control;
  const int kind = GetParam().kind;
  start_parked();
  // The current value is the default in a fresh process: the camera's state is the process's.
  const int32_t raw = kind == QUORVA_QUERY_CURRENT ? c.camera[0] : c.camera[kind];
  // Guards the assumption behind the Current case: if the camera did not start at its default, the
  // expected value taken from camera[0] would be meaningless.
  ASSERT_EQ(tarqen_vcam::control_value(c.entity, c.selector), c.camera[0]);

  // For Hue/Minimum the raw value is -180, as_is keeps it, and the request line carries 4cff, the
  // little-endian form of 0xff4c. For Focus/Default the line carries 01 while the getter must
  // return 0.
  EXPECT_EQ(c.read(kind), c.convert(raw));
  // Comparing the whole list, not searching it, also fails on a repeated or additional request.
  // The expected data is the raw value, before conversion.
  EXPECT_EQ(ctrl_lines(),
            (std::vector<std::string>{ctrl_line(true, kRequestOfKind[kind], c.selector, c.entity, c.length,
                                                le_hex(raw, c.length), std::to_string(c.length))}));
}

INSTANTIATE_TEST_SUITE_P(Table, GetterTest, ::testing::ValuesIn(all_getter_cases()), CaseName());

// The wire member lists the exact requests in order, and an empty list means that nothing may be
// sent.
struct SetterCase {
  const char *name;
  std::function<void()> set;
  std::vector<std::string> wire;
  std::function<void()> check;  // the value as the camera holds it and as the getter reads it
};

std::ostream &operator<<(std::ostream &os, const SetterCase &c) { return os << c.name; }

class SetterTest : public CameraTest, public ::testing::WithParamInterface<SetterCase> {};

// Catches a wrong unit, selector, byte order or value on the wire, extra or missing requests, and
// a value that does not read back.
TEST_P(SetterTest, SendsTheValueAndReadsItBack) {
  start_parked();
  GetParam().set();
  // The wire is compared before check() runs, because the getters called there send requests of
  // their own and would add lines.
  EXPECT_EQ(ctrl_lines(), GetParam().wire);
  GetParam().check();
}

int16_t current(void (*get)(int16_t *, int)) {
  // Starting from the sentinel makes a getter that writes nothing fail the caller's comparison
  // instead of returning a stray value.
  int16_t v = kUntouched;
  get(&v, QUORVA_QUERY_CURRENT);
  return v;
}

// The check of a 16-bit control set to `value`: the camera holds it and the getter reads it back.
std::function<void()> holds(uint8_t entity, uint8_t selector, void (*get)(int16_t *, int), int16_t value) {
  // Captured by value because the lambda runs long after holds() has returned, when references to
  // its parameters would be dangling.
  return [=] {
    EXPECT_EQ(tarqen_vcam::control_value(entity, selector), value);
    EXPECT_EQ(current(get), value);
  };
}

// In a wire string the selector and the unit are the high bytes of the third and fourth fields,
// and the data is little-endian. Brightness -10 is 0xfff6, so it goes to 0200 0300 as f6ff; white
// balance 5500 is 0x157c and goes out as 7c15.
INSTANTIATE_TEST_SUITE_P(Table, SetterTest,
                         ::testing::Values(SetterCase{"Brightness",
                                                      [] { quorva_setBrightness(-10); },
                                                      {"ctrl 21 01 0200 0300 2 f6ff 2"},
                                                      holds(3, 0x02, quorva_getBrightness, -10)},
                                           SetterCase{"Contrast",
                                                      [] { quorva_setContrast(70); },
                                                      {"ctrl 21 01 0300 0300 2 4600 2"},
                                                      holds(3, 0x03, quorva_getContrast, 70)},
                                           SetterCase{"Gamma",
                                                      [] { quorva_setGamma(400); },
                                                      {"ctrl 21 01 0900 0300 2 9001 2"},
                                                      holds(3, 0x09, quorva_getGamma, 400)},
                                           SetterCase{"Hue",
                                                      [] { quorva_setHue(-90); },
                                                      {"ctrl 21 01 0600 0300 2 a6ff 2"},
                                                      holds(3, 0x06, quorva_getHue, -90)},
                                           SetterCase{"Saturation",
                                                      [] { quorva_setSaturation(80); },
                                                      {"ctrl 21 01 0700 0300 2 5000 2"},
                                                      holds(3, 0x07, quorva_getSaturation, 80)},
                                           SetterCase{"Sharpness",
                                                      [] { quorva_setSharpness(5); },
                                                      {"ctrl 21 01 0800 0300 2 0500 2"},
                                                      holds(3, 0x08, quorva_getSharpness, 5)},
                                           SetterCase{"WhiteBalance",
                                                      [] { quorva_setWhiteBalance(5500); },
                                                      {"ctrl 21 01 0a00 0300 2 7c15 2"},
                                                      [] {
                                                        // holds() only builds the check; the trailing
                                                        // parentheses run it. Without them this line would
                                                        // test nothing.
                                                        holds(3, 0x0A, quorva_getWhiteBalance, 5500)();
                                                        EXPECT_EQ(tarqen_vcam::control_value(3, 0x0B), 1)
                                                            << "auto stays on";
                                                      }},
                                           SetterCase{"AutoWhiteBalanceOff",
                                                      [] { quorva_setAutoWhiteBalance(0); },
                                                      {"ctrl 21 01 0b00 0300 1 00 1"},
                                                      [] {
                                                        EXPECT_EQ(tarqen_vcam::control_value(3, 0x0B), 0);
                                                        // Starts at the opposite of the expected result, so
                                                        // a getter that leaves the output alone fails.
                                                        bool on = true;
                                                        quorva_getAutoWhiteBalance(&on, QUORVA_QUERY_CURRENT);
                                                        EXPECT_FALSE(on);
                                                      }},
                                           SetterCase{"FrequencyDisabled",
                                                      [] { quorva_setFrequency(0); },
                                                      {"ctrl 21 01 0500 0300 1 00 1"},
                                                      [] {
                                                        EXPECT_EQ(tarqen_vcam::control_value(3, 0x05), 0);
                                                        int mode = kUntouched;
                                                        quorva_getFrequency(&mode, QUORVA_QUERY_CURRENT);
                                                        EXPECT_EQ(mode, 0);
                                                      }},
                                           SetterCase{"Frequency50Hz",
                                                      [] {
                                                        // The camera's default is already 1, so setting 1
                                                        // alone would read back correctly even if it had no
                                                        // effect. Going through 0 first makes the second
                                                        // request visible in the result.
                                                        quorva_setFrequency(0);
                                                        quorva_setFrequency(1);
                                                      },
                                                      {"ctrl 21 01 0500 0300 1 00 1", "ctrl 21 01 0500 0300 1 01 1"},
                                                      [] {
                                                        int mode = kUntouched;
                                                        quorva_getFrequency(&mode, QUORVA_QUERY_CURRENT);
                                                        EXPECT_EQ(mode, 1);
                                                      }},
                                           SetterCase{"FrequencyOtherModesSendNothing",
                                                      [] {
                                                        for (int mode : {2, 3, -1}) quorva_setFrequency(mode);
                                                      },
                                                      {},
                                                      [] { EXPECT_EQ(tarqen_vcam::control_value(3, 0x05), 1); }},
                                           SetterCase{"FocusManualSwitchesAutoOffThenSetsThePosition",
                                                      [] { quorva_setFocus(1, 500); },
                                                      {"ctrl 21 01 0800 0200 1 00 1", "ctrl 21 01 0600 0200 2 f401 2"},
                                                      [] {
                                                        // 500 is 0x01f4, hence f401 on the wire. The
                                                        // expected list also fixes the order: automatic
                                                        // focus goes off before the position is sent.
                                                        EXPECT_EQ(tarqen_vcam::control_value(2, 0x08), 0);
                                                        EXPECT_EQ(tarqen_vcam::control_value(2, 0x06), 500);
                                                        bool manual = false;
                                                        quorva_getFocus(&manual, QUORVA_QUERY_CURRENT);
                                                        EXPECT_TRUE(manual);
                                                        EXPECT_EQ(current(quorva_getFocusValue), 500);
                                                      }},
                                           SetterCase{"FocusAutoSendsOnlyAutoOn",
                                                      [] { quorva_setFocus(0, 500); },
                                                      {"ctrl 21 01 0800 0200 1 01 1"},
                                                      [] {
                                                        // 68 is the default position. The 500 passed along
                                                        // with automatic mode must be ignored, not stored
                                                        // for later.
                                                        EXPECT_EQ(tarqen_vcam::control_value(2, 0x06), 68)
                                                            << "position untouched";
                                                        bool manual = true;
                                                        quorva_getFocus(&manual, QUORVA_QUERY_CURRENT);
                                                        EXPECT_FALSE(manual);
                                                      }}),
                         CaseName());

using ControlsTest = CameraTest;

// Catches frequency mode 2 (60 Hz) passed out although only 0 and 1 are reported.
TEST_F(ControlsTest, FrequencyTwoInTheCameraLeavesTheOutputUntouched) {
  start_parked();
  // The mode is placed directly in the camera because quorva_setFrequency(2) sends nothing and
  // could not produce this state.
  tarqen_vcam::set_control_value(3, 0x05, 2);
  EXPECT_EQ(read_frequency(QUORVA_QUERY_CURRENT), kUntouched);
  int16_t raw = kUntouched;
  quorva_getUVCProperty("getFrequency", &raw, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(raw, 2) << "the reader itself passes the raw mode on";
}

// Catches the two senses of the focus flag confused: the reader reports "automatic", getFocus
// reports "manual".
TEST_F(ControlsTest, FocusReaderAndGetterHaveOppositeSenses) {
  start_parked();
  int16_t automatic = kUntouched;
  quorva_getUVCProperty("getFocus", &automatic, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(automatic, 1);
  bool manual = true;
  quorva_getFocus(&manual, QUORVA_QUERY_CURRENT);
  EXPECT_FALSE(manual);
}

// Catches a name compared without regard to case or by prefix, and a kind outside 0 to 3 that is
// sent anyway.
TEST_F(ControlsTest, UnknownNamesAndKindsSendNothingAndWriteNothing) {
  start_parked();
  // One variable serves all the named reads and is checked once at the end, so a write by any of
  // them shows, whichever name or kind caused it.
  int16_t v = kUntouched;
  for (const char *name :
       {"getbrightness", "GetBrightness", "GETBRIGHTNESS", "getBrightnes", "getBrightness ", "Brightness", ""}) {
    quorva_getUVCProperty(name, &v, QUORVA_QUERY_CURRENT);
  }
  // 0x81 is itself the request code for the current value, so it exposes a kind that is forwarded
  // as a request code without a range check.
  for (int kind : {4, -1, 0x81}) {
    quorva_getUVCProperty("getBrightness", &v, kind);
    for (const Control &c : kControls) EXPECT_EQ(c.read(kind), kUntouched) << c.getter;
  }
  EXPECT_EQ(v, kUntouched);
  EXPECT_TRUE(ctrl_lines().empty()) << ::testing::PrintToString(ctrl_lines());
}

// Catches an output written from a failed request (libuvc leaves it alone; the one-byte getters
// must too).
TEST_F(ControlsTest, ControlsFaultLeavesEveryOutputUntouched) {
  start_parked();
  // Set after start_parked(), so the failure is not yet in force while the connection is being
  // opened.
  tarqen_vcam::ScopedKnob fault("TARQEN_VCAM_FAIL", "controls");
  for (const Control &c : kControls) {
    for (int kind = 0; kind < 4; ++kind) {
      EXPECT_EQ(c.read(kind), kUntouched) << c.getter << " kind " << kind;
    }
  }
  const std::vector<std::string> wire = ctrl_lines();
  // 11 controls times 4 kinds gives 44 requests, so a failed one is neither retried nor does it
  // stop those that follow. The assertion also keeps the loop below from passing on an empty list.
  ASSERT_EQ(wire.size(), 44u);
  // The suffix is 7 characters long. A shorter line would make the subtraction wrap around and
  // substr throw std::out_of_range.
  for (const std::string &line : wire) EXPECT_EQ(line.substr(line.size() - 7), " - PIPE") << line;
}

}  // namespace
}  // namespace tarqen_test
