// The camera as any libusb program sees it: the kernel driver bound to its interfaces, the standard
// requests of a USB 2.0 device, its strings read three ways, the libusb functions it does not
// model, device references, and what it reports about a camera not given back.
#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <regex>
#include <type_traits>

#include "captured_fd.h"
#include "child_process.h"
#include "deadline.h"
#include "support.h"

namespace {

using namespace tarqen_test;
using tarqen_vcam::ScopedKnob;

using UsbDevice = VcamTest;

// A context and a handle on the camera, as a plain libusb program opens it.
struct Handle {
  libusb_context *ctx = nullptr;
  libusb_device_handle *h = nullptr;
  Handle() {
    libusb_init(&ctx);
    h = libusb_open_device_with_vid_pid(ctx, kVendor, kProduct);
  }
  ~Handle() {
    if (h) libusb_close(h);
    libusb_exit(ctx);
  }
};

// ---- a plain libusb program ----

// Catches a libusb program that is not libuvc crashing on the camera or reading something other
// than a device's answers: libusb_open_device_with_vid_pid and libusb_get_device used to reach
// the real libusb with the camera's structures. Its kernel drivers are given back, so the camera
// reports nothing at exit.
TEST_F(UsbDevice, PlainLibusbProgramDescribesTheCamera) {
  ChildProcess program({LIBUSB_PROGRAM, "describe"},
                       environment_without({"TARQEN_VCAM_LOG", "TARQEN_VCAM_KERNEL_DRIVER", "TARQEN_VCAM_FAIL"}, {}));
  const std::optional<int> status = program.wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << program.err();
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", kVendor, kProduct);
  EXPECT_EQ(program.out(),
            std::string("Bus 001 Device 002: ID ") + ids + "\n" +
                "bcdUSB 2.00 class ef/02/01 speed 3\n"
                "string 1: Tarqen\n"
                "string 2: Tarqen Virtual Camera\n"
                "string 3: VC0001\n"
                "configuration 1: 2 interfaces\n"
                "interface 0 class 0e/01: 1 alternate setting(s), driver 1, claim LIBUSB_ERROR_BUSY, detach ok, "
                "claim ok, release ok, attach ok\n"
                "interface 1 class 0e/02: 5 alternate setting(s), driver 1, claim LIBUSB_ERROR_BUSY, detach ok, "
                "claim ok, release ok, attach ok\n");
  EXPECT_EQ(program.err(), "");
}

// ---- the kernel driver ----

enum class Op { active, detach, attach, claim, release, auto_detach };

struct Step {
  Op op;
  int interface;
  int expected;
};

struct DriverCase {
  const char *name;
  const char *kernel_driver;  // TARQEN_VCAM_KERNEL_DRIVER
  std::vector<Step> steps;
  std::vector<std::string> transcript;  // the detach and attach lines, in order
};

void PrintTo(const DriverCase &c, std::ostream *os) { *os << c.name; }

class KernelDriver : public VcamTestWithParam<DriverCase> {};

int run_step(libusb_device_handle *h, const Step &s) {
  switch (s.op) {
    case Op::active: return libusb_kernel_driver_active(h, s.interface);
    case Op::detach: return libusb_detach_kernel_driver(h, s.interface);
    case Op::attach: return libusb_attach_kernel_driver(h, s.interface);
    case Op::claim: return libusb_claim_interface(h, s.interface);
    case Op::release: return libusb_release_interface(h, s.interface);
    case Op::auto_detach: return libusb_set_auto_detach_kernel_driver(h, s.interface);
  }
  return 1;
}

// Catches a claim that succeeds while the kernel driver holds the interface (Linux refuses it),
// detach and attach answering other than Linux does, a driver given back while the program holds
// the interface, the knob not reaching the model, and detach/attach lines missing or extra.
TEST_P(KernelDriver, AnswersAsLinuxDoes) {
  const DriverCase &c = GetParam();
  ScopedKnob knob("TARQEN_VCAM_KERNEL_DRIVER", c.kernel_driver);
  {
    Handle cam;
    ASSERT_NE(cam.h, nullptr);
    tarqen_vcam::clear_transcript();
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(run_step(cam.h, c.steps[i]), c.steps[i].expected) << "step " << i;
    std::vector<std::string> changes;
    for (const auto &line : tarqen_vcam::transcript())
      if (line.rfind("detach ", 0) == 0 || line.rfind("attach ", 0) == 0) changes.push_back(line);
    EXPECT_EQ(changes, c.transcript);
  }
}

constexpr int kBusy = LIBUSB_ERROR_BUSY, kNotFound = LIBUSB_ERROR_NOT_FOUND;

INSTANTIATE_TEST_SUITE_P(
    UsbDevice, KernelDriver,
    testing::Values(
        DriverCase{"BothBoundByDefault", "", {{Op::active, 0, 1}, {Op::active, 1, 1}, {Op::active, 2, kNotFound}}, {}},
        DriverCase{"ClaimWhileBoundIsBusy", "", {{Op::claim, 1, kBusy}, {Op::claim, 0, kBusy}, {Op::active, 1, 1}}, {}},
        DriverCase{"DetachClaimReleaseAttach",
                   "",
                   {{Op::detach, 1, 0},
                    {Op::active, 1, 0},
                    {Op::claim, 1, 0},
                    {Op::attach, 1, kBusy},
                    {Op::release, 1, 0},
                    {Op::attach, 1, 0},
                    {Op::active, 1, 1}},
                   {"detach 1", "attach 1"}},
        DriverCase{"NothingToDetachOrAttach",
                   "",
                   {{Op::attach, 0, kNotFound},
                    {Op::detach, 0, 0},
                    {Op::detach, 0, kNotFound},
                    {Op::attach, 0, 0},
                    {Op::attach, 0, kNotFound}},
                   {"detach 0", "attach 0"}},
        DriverCase{
            "AutoDetachTakesAndGivesBack",
            "",
            {{Op::auto_detach, 1, 0}, {Op::claim, 0, 0}, {Op::active, 0, 0}, {Op::release, 0, 0}, {Op::active, 0, 1}},
            {"detach 0", "attach 0"}},
        DriverCase{"NoDriverWithTheKnobOff",
                   "0",
                   {{Op::active, 1, 0},
                    {Op::detach, 1, kNotFound},
                    {Op::claim, 1, 0},
                    {Op::release, 1, 0},
                    {Op::attach, 1, kNotFound}},
                   {}}),
    CaseName());

// Catches libusb_close not giving back a driver that the auto-detached claim took, as libusb does.
TEST_F(UsbDevice, CloseGivesBackAnAutoDetachedDriver) {
  {
    Handle cam;
    ASSERT_NE(cam.h, nullptr);
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(cam.h, 1), 0);
    ASSERT_EQ(libusb_claim_interface(cam.h, 1), 0);
  }
  Handle again;
  ASSERT_NE(again.h, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(again.h, 1), 1);
}

// ---- standard requests ----

struct RequestCase {
  const char *name;
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
  int result;
  const char *data;  // the answer, hex
};

void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class StandardRequests : public VcamTestWithParam<RequestCase> {};

std::string vid_pid_hex() {
  const std::uint8_t b[4] = {kVendor & 0xff, kVendor >> 8, kProduct & 0xff, kProduct >> 8};
  return to_hex(b, 4);
}

// Catches a standard request a USB 2.0 device must answer that is refused or answered wrongly,
// a descriptor that is not truncated to the length asked for, and a request outside the set that
// does not stall (or fails with another error than a stall).
TEST_P(StandardRequests, AnswerAsAUsb2DeviceDoes) {
  const RequestCase &c = GetParam();
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  std::vector<std::uint8_t> buffer(c.length + 1, 0xEE);
  const int r =
      libusb_control_transfer(cam.h, c.request_type, c.request, c.value, c.index, buffer.data(), c.length, 1000);
  EXPECT_EQ(r, c.result) << libusb_error_name(r);
  std::string expected = c.data;
  const std::size_t at = expected.find("VIDPID");
  if (at != std::string::npos) expected.replace(at, 6, vid_pid_hex());
  if (r > 0) {
    EXPECT_EQ(to_hex(buffer.data(), static_cast<std::size_t>(r)), expected);
  }
  EXPECT_EQ(buffer[r > 0 ? static_cast<std::size_t>(r) : 0], 0xEE) << "written past the answer";
}

constexpr int kPipe = LIBUSB_ERROR_PIPE;

INSTANTIATE_TEST_SUITE_P(
    UsbDevice, StandardRequests,
    testing::Values(RequestCase{"DeviceStatus", 0x80, 0x00, 0, 0, 2, 2, "0000"},
                    RequestCase{"ControlInterfaceStatus", 0x81, 0x00, 0, 0, 2, 2, "0000"},
                    RequestCase{"StreamingInterfaceStatus", 0x81, 0x00, 0, 1, 2, 2, "0000"},
                    RequestCase{"StreamEndpointStatus", 0x82, 0x00, 0, 0x81, 2, 2, "0000"},
                    RequestCase{"StatusEndpointStatus", 0x82, 0x00, 0, 0x83, 2, 2, "0000"},
                    RequestCase{"EndpointZeroStatus", 0x82, 0x00, 0, 0x00, 2, 2, "0000"},
                    RequestCase{"NoSuchEndpointStatus", 0x82, 0x00, 0, 0x02, 2, kPipe, ""},
                    RequestCase{"NoSuchInterfaceStatus", 0x81, 0x00, 0, 2, 2, kPipe, ""},
                    RequestCase{"Configuration", 0x80, 0x08, 0, 0, 1, 1, "01"},
                    RequestCase{"ControlInterfaceAltSetting", 0x81, 0x0A, 0, 0, 1, 1, "00"},
                    RequestCase{"StreamingInterfaceAltSetting", 0x81, 0x0A, 0, 1, 1, 1, "00"},
                    RequestCase{"NoSuchInterfaceAltSetting", 0x81, 0x0A, 0, 2, 1, kPipe, ""},
                    RequestCase{"DeviceDescriptor", 0x80, 0x06, 0x0100, 0, 18, 18,
                                "12010002ef020140VIDPID0001010203"
                                "01"},
                    RequestCase{"DeviceDescriptorAskedLonger", 0x80, 0x06, 0x0100, 0, 64, 18,
                                "12010002ef020140VIDPID000101020301"},
                    RequestCase{"DeviceDescriptorFirstEightBytes", 0x80, 0x06, 0x0100, 0, 8, 8, "12010002ef020140"},
                    RequestCase{"LanguageList", 0x80, 0x06, 0x0300, 0, 255, 4, "04030904"},
                    RequestCase{"Manufacturer", 0x80, 0x06, 0x0301, 0x0409, 255, 14, "0e03540061007200710065006e00"},
                    RequestCase{"SerialTruncated", 0x80, 0x06, 0x0303, 0x0409, 6, 6, "0e0356004300"},
                    RequestCase{"NoSuchString", 0x80, 0x06, 0x0304, 0x0409, 255, kPipe, ""},
                    RequestCase{"StringInAnotherLanguage", 0x80, 0x06, 0x0301, 0x0407, 255, kPipe, ""},
                    RequestCase{"DeviceQualifier", 0x80, 0x06, 0x0600, 0, 10, 10, "0a060002ef0201400100"},
                    RequestCase{"OtherSpeedConfiguration", 0x80, 0x06, 0x0700, 0, 9, kPipe, ""},
                    RequestCase{"Bos", 0x80, 0x06, 0x0F00, 0, 5, kPipe, ""},
                    RequestCase{"SecondConfiguration", 0x80, 0x06, 0x0201, 0, 9, kPipe, ""},
                    RequestCase{"DescriptorFromAnInterface", 0x81, 0x06, 0x0200, 0, 9, kPipe, ""},
                    RequestCase{"ClearEndpointHalt", 0x02, 0x01, 0, 0x81, 0, 0, ""},
                    RequestCase{"SetFeatureRemoteWakeup", 0x00, 0x03, 1, 0, 0, kPipe, ""},
                    RequestCase{"SetAddress", 0x00, 0x05, 9, 0, 0, kPipe, ""},
                    RequestCase{"SynchFrame", 0x82, 0x0C, 0, 0x81, 2, kPipe, ""},
                    RequestCase{"VendorRequest", 0xC0, 0x01, 0, 0, 4, kPipe, ""},
                    RequestCase{"ClassRequestToTheDevice", 0xA0, 0x81, 0, 0, 2, kPipe, ""}),
    CaseName());

// Catches a configuration descriptor not cut at the length asked for, or one whose full form is
// not what libusb's parsed structure says (its total length and interface count).
TEST_F(UsbDevice, ConfigurationDescriptorAtAnyLength) {
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  libusb_config_descriptor *parsed = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(cam.h), &parsed), 0);
  const int total = parsed->wTotalLength;
  const int interfaces = parsed->bNumInterfaces;
  libusb_free_config_descriptor(parsed);
  std::vector<std::uint8_t> full(0xFFFF);
  ASSERT_EQ(libusb_get_descriptor(cam.h, LIBUSB_DT_CONFIG, 0, full.data(), 0xFFFF), total);
  EXPECT_EQ(full[0], 9);
  EXPECT_EQ(full[1], LIBUSB_DT_CONFIG);
  EXPECT_EQ(full[2] | full[3] << 8, total);
  EXPECT_EQ(full[4], interfaces);
  for (int length : {4, 9, 100, total - 1, total}) {
    std::vector<std::uint8_t> part(static_cast<std::size_t>(length));
    ASSERT_EQ(libusb_get_descriptor(cam.h, LIBUSB_DT_CONFIG, 0, part.data(), length), length) << length;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << length;
  }
}

// Catches GET_INTERFACE not reporting the alternate setting the stream runs at.
TEST_F(UsbDevice, GetInterfaceFollowsTheAlternateSetting) {
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  ASSERT_EQ(libusb_set_auto_detach_kernel_driver(cam.h, 1), 0);
  ASSERT_EQ(libusb_claim_interface(cam.h, 1), 0);
  ASSERT_EQ(libusb_set_interface_alt_setting(cam.h, 1, 3), 0);
  std::uint8_t alt = 0xEE;
  EXPECT_EQ(libusb_control_transfer(cam.h, 0x81, 0x0A, 0, 1, &alt, 1, 1000), 1);
  EXPECT_EQ(alt, 3);
  ASSERT_EQ(libusb_set_interface_alt_setting(cam.h, 1, 0), 0);
  ASSERT_EQ(libusb_release_interface(cam.h, 1), 0);
}

// ---- strings ----

class Strings : public VcamTestWithParam<int> {};

// Catches the three ways of reading a string disagreeing: libusb_get_string_descriptor_ascii,
// libusb_get_string_descriptor (a control transfer made inline by libusb's header) and a raw
// GET_DESCRIPTOR. Index 4 has no string: each way stalls.
TEST_P(Strings, ReadTheSameEveryWay) {
  const int index = GetParam();
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  unsigned char ascii[256];
  const int ascii_result =
      libusb_get_string_descriptor_ascii(cam.h, static_cast<std::uint8_t>(index), ascii, sizeof ascii);
  unsigned char unicode[256];
  const int unicode_result =
      libusb_get_string_descriptor(cam.h, static_cast<std::uint8_t>(index), 0x0409, unicode, sizeof unicode);
  unsigned char raw[256];
  const int raw_result = libusb_control_transfer(cam.h, 0x80, 0x06, static_cast<std::uint16_t>(0x0300 | index), 0x0409,
                                                 raw, sizeof raw, 1000);
  static const char *const strings[] = {nullptr, "Tarqen", "Tarqen Virtual Camera", "VC0001", nullptr};
  const char *expected = strings[index];
  if (!expected) {
    EXPECT_EQ(ascii_result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(unicode_result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(raw_result, LIBUSB_ERROR_PIPE);
    return;
  }
  ASSERT_EQ(ascii_result, static_cast<int>(std::strlen(expected)));
  EXPECT_STREQ(reinterpret_cast<char *>(ascii), expected);
  ASSERT_EQ(unicode_result, raw_result);
  EXPECT_EQ(to_hex(unicode, static_cast<std::size_t>(unicode_result)),
            to_hex(raw, static_cast<std::size_t>(raw_result)));
  std::string decoded;
  for (int i = 2; i + 1 < raw_result; i += 2) decoded.push_back(static_cast<char>(raw[i]));
  EXPECT_EQ(raw[0], raw_result);
  EXPECT_EQ(decoded, expected);
}

INSTANTIATE_TEST_SUITE_P(UsbDevice, Strings, testing::Values(1, 2, 3, 4),
                         [](const testing::TestParamInfo<int> &info) { return "Index" + std::to_string(info.param); });

// Catches an ASCII read that overruns the caller's buffer or leaves it unterminated.
TEST_F(UsbDevice, AsciiStringCutToTheBuffer) {
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  unsigned char buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(libusb_get_string_descriptor_ascii(cam.h, 2, buffer, 7), 6);
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "Tarqen");
  EXPECT_EQ(buffer[7], 0xEE);
}

// ---- functions for features the camera has not ----

struct FeatureCase {
  const char *name;
  std::function<std::string(libusb_context *, libusb_device_handle *)> call;
  std::string expected;
};

void PrintTo(const FeatureCase &c, std::ostream *os) { *os << c.name; }

class Unmodelled : public VcamTestWithParam<FeatureCase> {};

std::string name_of(int result) { return result < 0 ? libusb_error_name(result) : std::to_string(result); }

// Catches a libusb function that answers other than a device (or a platform) without the feature:
// a crash in the real libusb, an error that is not libusb's for a missing feature, a list that is
// not empty.
TEST_P(Unmodelled, AnswersAsWithoutTheFeature) {
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  EXPECT_EQ(GetParam().call(cam.ctx, cam.h), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    UsbDevice, Unmodelled,
    testing::Values(
        FeatureCase{"Hotplug",
                    [](libusb_context *ctx, libusb_device_handle *) {
                      libusb_hotplug_callback_handle handle = 0;
                      return name_of(libusb_hotplug_register_callback(
                          ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                          LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, nullptr, nullptr, &handle));
                    },
                    "LIBUSB_ERROR_NOT_SUPPORTED"},
        FeatureCase{"HotplugCapability",
                    [](libusb_context *, libusb_device_handle *) {
                      return name_of(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
                    },
                    "0"},
        FeatureCase{"DetachCapability",
                    [](libusb_context *, libusb_device_handle *) {
                      return name_of(libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER));
                    },
                    "1"},
        FeatureCase{"Bos",
                    [](libusb_context *, libusb_device_handle *h) {
                      libusb_bos_descriptor *bos = nullptr;
                      return name_of(libusb_get_bos_descriptor(h, &bos));
                    },
                    "LIBUSB_ERROR_PIPE"},
        FeatureCase{"Streams",
                    [](libusb_context *, libusb_device_handle *h) {
                      unsigned char ep = 0x81;
                      return name_of(libusb_alloc_streams(h, 2, &ep, 1));
                    },
                    "LIBUSB_ERROR_NOT_SUPPORTED"},
        FeatureCase{"DeviceMemory",
                    [](libusb_context *, libusb_device_handle *h) {
                      return std::string(libusb_dev_mem_alloc(h, 4096) ? "memory" : "none");
                    },
                    "none"},
        FeatureCase{"WrapSystemDevice",
                    [](libusb_context *ctx, libusb_device_handle *) {
                      libusb_device_handle *h = nullptr;
                      return name_of(libusb_wrap_sys_device(ctx, 3, &h));
                    },
                    "LIBUSB_ERROR_NOT_SUPPORTED"},
        // One per open handle, as libusb lists each open device's descriptor; events never come
        // through it.
        FeatureCase{"PollDescriptors",
                    [](libusb_context *ctx, libusb_device_handle *) {
                      const libusb_pollfd **fds = libusb_get_pollfds(ctx);
                      std::string r = "none";
                      if (fds && fds[0] && !fds[1]) {
                        pollfd p{fds[0]->fd, fds[0]->events, 0};
                        r = poll(&p, 1, 0) == 0 ? "one, never ready" : "one, ready";
                      }
                      libusb_free_pollfds(fds);
                      return r;
                    },
                    "one, never ready"},
        FeatureCase{"Reset", [](libusb_context *, libusb_device_handle *h) { return name_of(libusb_reset_device(h)); },
                    "LIBUSB_ERROR_NOT_SUPPORTED"},
        FeatureCase{"Speed",
                    [](libusb_context *, libusb_device_handle *h) {
                      return name_of(libusb_get_device_speed(libusb_get_device(h)));
                    },
                    std::to_string(LIBUSB_SPEED_HIGH)},
        FeatureCase{"Parent",
                    [](libusb_context *, libusb_device_handle *h) {
                      return std::string(libusb_get_parent(libusb_get_device(h)) ? "a hub" : "none");
                    },
                    "none"},
        FeatureCase{"PortNumbers",
                    [](libusb_context *, libusb_device_handle *h) {
                      std::uint8_t ports[7] = {};
                      const int n = libusb_get_port_numbers(libusb_get_device(h), ports, 7);
                      return name_of(n) + " " + std::to_string(ports[0]);
                    },
                    "1 1"},
        FeatureCase{"StreamMaxPacketSize",
                    [](libusb_context *, libusb_device_handle *h) {
                      return name_of(libusb_get_max_packet_size(libusb_get_device(h), 0x81));
                    },
                    "512"},
        FeatureCase{"NoSuchEndpointPacketSize",
                    [](libusb_context *, libusb_device_handle *h) {
                      return name_of(libusb_get_max_iso_packet_size(libusb_get_device(h), 0x82));
                    },
                    "LIBUSB_ERROR_NOT_FOUND"},
        FeatureCase{"Configuration",
                    [](libusb_context *, libusb_device_handle *h) {
                      int config = -1;
                      const int r = libusb_get_configuration(h, &config);
                      return name_of(r) + " " + std::to_string(config);
                    },
                    "0 1"},
        FeatureCase{"StatusInterruptTimesOut",
                    [](libusb_context *, libusb_device_handle *h) {
                      unsigned char status[32];
                      int got = -1;
                      const int r = libusb_interrupt_transfer(h, 0x83, status, sizeof status, &got, 50);
                      return name_of(r) + " " + std::to_string(got);
                    },
                    "LIBUSB_ERROR_TIMEOUT 0"},
        FeatureCase{"ErrorText",
                    [](libusb_context *, libusb_device_handle *) {
                      return std::string(libusb_strerror(LIBUSB_ERROR_PIPE)) + "/" +
                             libusb_error_name(LIBUSB_ERROR_BUSY);
                    },
                    "Pipe error/LIBUSB_ERROR_BUSY"},
        FeatureCase{"OtherLocale",
                    [](libusb_context *, libusb_device_handle *) {
                      return name_of(libusb_setlocale("en_GB.UTF-8")) + " " + name_of(libusb_setlocale("xx"));
                    },
                    "0 LIBUSB_ERROR_NOT_FOUND"},
        FeatureCase{"Version",
                    [](libusb_context *, libusb_device_handle *) {
                      const libusb_version *v = libusb_get_version();
                      return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->micro);
                    },
                    "1.0.26"}),
    CaseName());

// Catches a control transfer submitted asynchronously (as lsusb-like tools do through the event
// loop) that is refused, or answered differently from libusb_control_transfer.
TEST_F(UsbDevice, AsynchronousControlTransferAnswersAsTheSynchronousOne) {
  Handle cam;
  ASSERT_NE(cam.h, nullptr);
  std::vector<std::uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + 18);
  libusb_fill_control_setup(buffer.data(), 0x80, 0x06, 0x0100, 0, 18);
  int done = 0;
  libusb_transfer *t = libusb_alloc_transfer(0);
  libusb_fill_control_transfer(
      t, cam.h, buffer.data(), [](libusb_transfer *x) { *static_cast<int *>(x->user_data) = 1; }, &done, 1000);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done && std::chrono::steady_clock::now() < deadline) libusb_handle_events_completed(cam.ctx, &done);
  ASSERT_TRUE(done);
  EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(t->actual_length, 18);
  std::uint8_t sync[18];
  ASSERT_EQ(libusb_get_descriptor(cam.h, LIBUSB_DT_DEVICE, 0, sync, 18), 18);
  EXPECT_EQ(to_hex(libusb_control_transfer_get_data(t), 18), to_hex(sync, 18));
  libusb_free_transfer(t);
}

// ---- device references and what is reported ----

struct RefCase {
  const char *name;
  std::function<void(libusb_context *)> use;
  const char *report;  // what libusb_exit writes on standard error
};

void PrintTo(const RefCase &c, std::ostream *os) { *os << c.name; }

// Not the leftover-checking fixture: some cases leak a reference on purpose and check the report.
class DeviceReferences : public testing::TestWithParam<RefCase> {};

// Catches libusb_exit reporting a leak for a program that released what it took, or staying quiet
// about one that did not: the list's references, libusb_ref_device and libusb_unref_device, and a
// handle found with libusb_open_device_with_vid_pid and its libusb_get_device.
TEST_P(DeviceReferences, ReportOnlyWhatWasLeaked) {
  CapturedFd err(STDERR_FILENO);
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  GetParam().use(ctx);
  libusb_exit(ctx);
  EXPECT_EQ(err.take(), GetParam().report);
}

libusb_device *first_device(libusb_context *ctx, int unref) {
  libusb_device **list = nullptr;
  libusb_device *dev = libusb_get_device_list(ctx, &list) > 0 ? list[0] : nullptr;
  libusb_free_device_list(list, unref);
  return dev;
}

INSTANTIATE_TEST_SUITE_P(
    UsbDevice, DeviceReferences,
    testing::Values(RefCase{"ListFreedWithItsReferences", [](libusb_context *ctx) { first_device(ctx, 1); }, ""},
                    RefCase{"ListKeptThenUnref", [](libusb_context *ctx) { libusb_unref_device(first_device(ctx, 0)); },
                            ""},
                    RefCase{"RefAndUnref",
                            [](libusb_context *ctx) {
                              libusb_device *dev = libusb_ref_device(first_device(ctx, 0));
                              libusb_unref_device(dev);
                              libusb_unref_device(dev);
                            },
                            ""},
                    RefCase{"OpenedByIds",
                            [](libusb_context *ctx) {
                              libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, kVendor, kProduct);
                              libusb_device_descriptor d;
                              if (h && libusb_get_device_descriptor(libusb_get_device(h), &d) == 0) libusb_close(h);
                            },
                            ""},
                    RefCase{"ListKept", [](libusb_context *ctx) { first_device(ctx, 0); },
                            "tarqen_vcam: libusb_exit: 1 device reference(s) not released\n"},
                    RefCase{"RefNotUnref", [](libusb_context *ctx) { libusb_ref_device(first_device(ctx, 1)); },
                            "tarqen_vcam: libusb_exit: 1 device reference(s) not released\n"}),
    CaseName());

struct ExitCase {
  const char *name;
  std::function<void()> leave;
  const char *report;  // a regular expression for standard error at exit
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

// Not the leftover-checking fixture: each case leaves the camera so on purpose.
class AtExit : public testing::TestWithParam<ExitCase> {};

// Catches a camera left without its kernel driver, claimed, or with transfers in flight at process
// exit going unreported (so a test could not see a camera that was not given back), and a report
// for a camera that was given back.
TEST_P(AtExit, ReportsWhatWasNotGivenBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetParam().leave();
        std::exit(0);
      },
      testing::ExitedWithCode(0), GetParam().report);
}

// A handle left open on purpose, in static storage that is never destroyed: the process ends
// holding it, and the leak checker has no heap block to report.
Handle *leave_open() {
  static std::aligned_storage_t<sizeof(Handle), alignof(Handle)> storage;
  return new (&storage) Handle;
}

void leave_claimed(bool detach_first, bool release) {
  auto *cam = leave_open();
  if (detach_first) libusb_detach_kernel_driver(cam->h, 1);
  libusb_claim_interface(cam->h, 1);
  if (release) {
    libusb_release_interface(cam->h, 1);
    libusb_attach_kernel_driver(cam->h, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    UsbDevice, AtExit,
    testing::Values(ExitCase{"GivenBack", [] { leave_claimed(true, true); }, "^$"},
                    ExitCase{"LeftDetached", [] { libusb_detach_kernel_driver(leave_open()->h, 0); },
                             "^tarqen_vcam: at exit: interface 0 left detached from its kernel driver\n$"},
                    ExitCase{"LeftClaimed", [] { leave_claimed(true, false); },
                             "^tarqen_vcam: at exit: interface 1 left detached from its kernel driver, claimed\n$"},
                    ExitCase{"LeftWithATransferInFlight",
                             [] {
                               auto *cam = leave_open();
                               libusb_set_auto_detach_kernel_driver(cam->h, 1);
                               libusb_claim_interface(cam->h, 0);
                               static std::uint8_t status[32];
                               libusb_transfer *t = libusb_alloc_transfer(0);
                               libusb_fill_interrupt_transfer(t, cam->h, 0x83, status, sizeof status, nullptr, nullptr,
                                                              0);
                               libusb_submit_transfer(t);
                             },
                             "^tarqen_vcam: at exit: interface 0 left detached from its kernel driver, claimed, with 1 "
                             "transfer\\(s\\) in flight\n$"}),
    CaseName());

}  // namespace
