// The standard controls through libuvc's own getters and setters: ranges, defaults, steps, current
// values that persist across connections, and stalls for what the camera refuses.
#include "support.h"

namespace {

using namespace tarqen_test;
using tarqen_vcam::ScopedKnob;

using Controls = VcamTest;

using Getter = uvc_error_t (*)(uvc_device_handle_t *, std::int32_t *, uvc_req_code);
using Setter = uvc_error_t (*)(uvc_device_handle_t *, std::int32_t);

// Adapts a libuvc getter/setter pair of any width to int32.
template <typename T, uvc_error_t (*Get)(uvc_device_handle_t *, T *, uvc_req_code)>
uvc_error_t get_as_int(uvc_device_handle_t *devh, std::int32_t *out, uvc_req_code req) {
  T v{};
  const uvc_error_t r = Get(devh, &v, req);
  if (r == UVC_SUCCESS) *out = v;
  return r;
}
template <typename T, uvc_error_t (*Set)(uvc_device_handle_t *, T)>
uvc_error_t set_as_int(uvc_device_handle_t *devh, std::int32_t v) {
  return Set(devh, static_cast<T>(v));
}

struct Control {
  const char *name;
  std::uint8_t entity;
  std::uint8_t selector;
  int size;
  bool is_signed;
  std::int32_t min, max, def, res;
  std::int32_t value;  // a value to set, different from the default
  Getter get;
  Setter set;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const Control &c, std::ostream *os) { *os << c.name; }

// One row: the libuvc getter and setter are named after the control.
#define TARQEN_CONTROL(name, entity, selector, type, min, max, def, res, sample)                       \
  Control {                                                                                            \
#name, entity, selector, sizeof(type), std::is_signed < type> ::value, min, max, def, res, sample, \
        get_as_int < type, uvc_get_##name>, set_as_int < type, uvc_set_##name>                         \
  }

const Control kControls[] = {
    TARQEN_CONTROL(brightness, 3, 0x02, std::int16_t, -64, 64, 0, 1, -17),
    TARQEN_CONTROL(contrast, 3, 0x03, std::uint16_t, 0, 100, 50, 1, 73),
    TARQEN_CONTROL(power_line_frequency, 3, 0x05, std::uint8_t, 0, 2, 1, 1, 2),
    TARQEN_CONTROL(hue, 3, 0x06, std::int16_t, -180, 180, 0, 1, 135),
    TARQEN_CONTROL(saturation, 3, 0x07, std::uint16_t, 0, 100, 64, 1, 0),
    TARQEN_CONTROL(sharpness, 3, 0x08, std::uint16_t, 0, 7, 3, 1, 7),
    TARQEN_CONTROL(gamma, 3, 0x09, std::uint16_t, 100, 500, 300, 1, 220),
    TARQEN_CONTROL(white_balance_temperature, 3, 0x0A, std::uint16_t, 2800, 6500, 4600, 10, 3210),
    TARQEN_CONTROL(white_balance_temperature_auto, 3, 0x0B, std::uint8_t, 0, 1, 1, 1, 0),
    TARQEN_CONTROL(focus_abs, 2, 0x06, std::uint16_t, 0, 1023, 68, 1, 1000),
    TARQEN_CONTROL(focus_auto, 2, 0x08, std::uint8_t, 0, 1, 1, 1, 0),
};

class StandardControl : public VcamTestWithParam<Control> {};

std::int32_t read(uvc_device_handle_t *devh, const Control &c, uvc_req_code req) {
  std::int32_t v = 12345;
  EXPECT_EQ(c.get(devh, &v, req), UVC_SUCCESS) << c.name << " request " << int(req);
  return v;
}

// Catches a wrong range, default, step or size, and a SET_CUR that does not stick.
TEST_P(StandardControl, AnswersEveryRequestAndKeepsWhatIsSet) {
  const Control &c = GetParam();
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  EXPECT_EQ(read(s.devh(), c, UVC_GET_MIN), c.min);
  EXPECT_EQ(read(s.devh(), c, UVC_GET_MAX), c.max);
  EXPECT_EQ(read(s.devh(), c, UVC_GET_DEF), c.def);
  EXPECT_EQ(read(s.devh(), c, UVC_GET_RES), c.res);
  EXPECT_EQ(read(s.devh(), c, UVC_GET_CUR), c.def);
  EXPECT_EQ(uvc_get_ctrl_len(s.devh(), c.entity, c.selector), c.size);
  std::uint8_t info = 0;
  EXPECT_EQ(uvc_get_ctrl(s.devh(), c.entity, c.selector, &info, 1, UVC_GET_INFO), 1);
  EXPECT_EQ(info, 0x03);

  ASSERT_EQ(c.set(s.devh(), c.value), UVC_SUCCESS);
  EXPECT_EQ(read(s.devh(), c, UVC_GET_CUR), c.value);
  EXPECT_EQ(tarqen_vcam::control_value(c.entity, c.selector), c.value);
}

// Catches a camera that accepts a value outside its range (a real one stalls) or changes its
// value anyway.
TEST_P(StandardControl, OutOfRangeSetStalls) {
  const Control &c = GetParam();
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  EXPECT_EQ(c.set(s.devh(), c.max + 1), UVC_ERROR_PIPE);
  if (c.is_signed || c.min > 0) {
    EXPECT_EQ(c.set(s.devh(), c.min - 1), UVC_ERROR_PIPE);
  }
  EXPECT_EQ(read(s.devh(), c, UVC_GET_CUR), c.def);
}

// Catches control values lost when the connection ends: a powered camera keeps them.
TEST_P(StandardControl, ValueSurvivesCloseAndReopen) {
  const Control &c = GetParam();
  {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    ASSERT_EQ(c.set(s.devh(), c.value), UVC_SUCCESS);
  }
  Session again;
  ASSERT_EQ(again.open_error(), UVC_SUCCESS);
  EXPECT_EQ(read(again.devh(), c, UVC_GET_CUR), c.value);
}

// Catches the `controls` fault leaving a request unstalled, or writing into the caller's value.
TEST_P(StandardControl, ControlsFaultStallsEveryRequest) {
  const Control &c = GetParam();
  ScopedKnob fail("TARQEN_VCAM_FAIL", "controls");
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  for (uvc_req_code req : {UVC_GET_CUR, UVC_GET_MIN, UVC_GET_MAX, UVC_GET_RES, UVC_GET_DEF}) {
    std::int32_t v = 12345;
    EXPECT_EQ(c.get(s.devh(), &v, req), UVC_ERROR_PIPE);
    EXPECT_EQ(v, 12345);
  }
  EXPECT_EQ(c.set(s.devh(), c.value), UVC_ERROR_PIPE);
  EXPECT_EQ(tarqen_vcam::control_value(c.entity, c.selector), c.def);
}

INSTANTIATE_TEST_SUITE_P(Controls, StandardControl, testing::ValuesIn(kControls), CaseName());

struct BadRequest {
  const char *name;
  std::uint8_t unit;
  std::uint8_t selector;
  int length;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const BadRequest &c, std::ostream *os) { *os << c.name; }

class Refused : public VcamTestWithParam<BadRequest> {};

// Catches a camera that answers for an entity or selector it does not have, or at a wrong length.
TEST_P(Refused, Stalls) {
  const BadRequest &b = GetParam();
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  std::uint8_t data[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(uvc_get_ctrl(s.devh(), b.unit, b.selector, data, b.length, UVC_GET_CUR), UVC_ERROR_PIPE);
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_EQ(uvc_set_ctrl(s.devh(), b.unit, b.selector, data, b.length), UVC_ERROR_PIPE);
}

INSTANTIATE_TEST_SUITE_P(Controls, Refused,
                         testing::Values(BadRequest{"UnknownUnit", 5, 0x02, 2},
                                         BadRequest{"UnknownSelector", 3, 0x04, 2},
                                         BadRequest{"WrongLength", 3, 0x02, 1},
                                         BadRequest{"OutputTerminal", 4, 0x01, 1}),
                         CaseName());

// Catches the test interface's view drifting from the wire: a value the camera changes by itself
// is what libuvc reads.
TEST_F(Controls, CameraSideChangeIsRead) {
  tarqen_vcam::set_control_value(3, 0x02, 33);
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  std::int16_t brightness = 0;
  ASSERT_EQ(uvc_get_brightness(s.devh(), &brightness, UVC_GET_CUR), UVC_SUCCESS);
  EXPECT_EQ(brightness, 33);
  EXPECT_THROW(tarqen_vcam::set_control_value(3, 0x02, 65), std::invalid_argument);
  EXPECT_THROW(tarqen_vcam::control_value(3, 0x04), std::invalid_argument);
}

}  // namespace
