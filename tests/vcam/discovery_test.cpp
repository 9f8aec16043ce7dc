// Finding and opening the camera through libuvc: IDs, presence, permissions, the descriptors as
// uvc_print_diag shows them, repeated connections, knobs, and what libusb_exit reports.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "captured_fd.h"
#include "nothing_left_behind.h"
#include "support.h"

namespace {

using namespace tarqen_test;
using tarqen_vcam::ScopedKnob;

using Discovery = VcamTest;
using Knobs = VcamTest;
using Unplug = VcamTest;

// Catches a camera that reports other IDs or strings than the build's, or a descriptor set
// libuvc refuses to open.
TEST_F(Discovery, FoundAndOpenedByTheConfiguredIds) {
  {
    Session s;
    ASSERT_EQ(s.find_error(), UVC_SUCCESS);
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    uvc_device_descriptor_t *desc = nullptr;
    uvc_device_t *dev = uvc_get_device(s.devh());  // takes a reference
    ASSERT_EQ(uvc_get_device_descriptor(dev, &desc), UVC_SUCCESS);
    uvc_unref_device(dev);
    EXPECT_EQ(desc->idVendor, kVendor);
    EXPECT_EQ(desc->idProduct, kProduct);
    EXPECT_STREQ(desc->manufacturer, "Tarqen");
    EXPECT_STREQ(desc->product, "Tarqen Virtual Camera");
    EXPECT_STREQ(desc->serialNumber, "VC0001");
    uvc_free_device_descriptor(desc);
  }
}

struct AbsentCase {
  const char *name;
  const char *knob;
  const char *value;
  std::uint16_t vendor;
  std::uint16_t product;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const AbsentCase &c, std::ostream *os) { *os << c.name; }

class Absent : public VcamTestWithParam<AbsentCase> {};

// Catches a camera that shows up although the bus is empty or the IDs differ.
TEST_P(Absent, NotFound) {
  const AbsentCase &c = GetParam();
  ScopedKnob knob(c.knob, c.value);
  Session s(c.vendor, c.product);
  EXPECT_EQ(s.find_error(), UVC_ERROR_NO_DEVICE);
  EXPECT_STREQ(uvc_strerror(s.find_error()), "No such device");
}

INSTANTIATE_TEST_SUITE_P(Discovery, Absent,
                         testing::Values(AbsentCase{"BusEmpty", "TARQEN_VCAM_PRESENT", "0", kVendor, kProduct},
                                         AbsentCase{"OtherIdsAsked", "TARQEN_VCAM_PRESENT", "1", 0x1234, 0x5678},
                                         AbsentCase{"CameraReportsOtherIds", "TARQEN_VCAM_ID", "abcd:0042", kVendor,
                                                    kProduct}),
                         CaseName());

// Catches TARQEN_VCAM_ID not reaching the device descriptor.
TEST_F(Discovery, ReportsTheIdsOfTheIdKnob) {
  ScopedKnob knob("TARQEN_VCAM_ID", "ABCD:0042");
  Session s(0xabcd, 0x0042);
  EXPECT_EQ(s.find_error(), UVC_SUCCESS);
  EXPECT_EQ(s.open_error(), UVC_SUCCESS);
}

// Catches the `open` fault not failing uvc_open the way a missing permission does.
TEST_F(Discovery, OpenFaultIsAccessDenied) {
  {
    ScopedKnob fail("TARQEN_VCAM_FAIL", "open");
    Session s;
    ASSERT_EQ(s.find_error(), UVC_SUCCESS);
    EXPECT_EQ(s.open_error(), UVC_ERROR_ACCESS);
    EXPECT_STREQ(uvc_strerror(s.open_error()), "Access denied");
  }
}

// The lines that start with `prefix` once their indentation is removed.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line.erase(0, line.find_first_not_of("\t "));
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Catches formats, frame sizes or intervals missing, reordered or misparsed by libuvc.
TEST_F(Discovery, PrintDiagListsTheFormatsAndFramesInOrder) {
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  uvc_print_diag(s.devh(), out);
  std::fclose(out);
  const std::string diag(text, size);
  std::free(text);

  EXPECT_LT(diag.find("MJPEGFormat(1)"), diag.find("UncompressedFormat(2)"));
  EXPECT_EQ(diag.find("Format(3)"), std::string::npos);
  EXPECT_EQ(lines_starting(diag, "size:"), (std::vector<std::string>{"size: 640x480", "size: 800x600", "size: 1024x768",
                                                                     "size: 1280x720", "size: 640x480"}));
  EXPECT_EQ(
      lines_starting(diag, "interval["),
      (std::vector<std::string>{"interval[0]: 1/30", "interval[1]: 1/15", "interval[0]: 1/30", "interval[1]: 1/15",
                                "interval[0]: 1/30", "interval[1]: 1/15", "interval[0]: 1/30", "interval[1]: 1/15",
                                "interval[0]: 1/30", "interval[1]: 1/15"}));
  EXPECT_NE(diag.find("GUID: 5955593200001000800000aa00389b71 (YUY2)"), std::string::npos);
  EXPECT_NE(diag.find("bcdUVC: 0x0100"), std::string::npos);
}

// Catches state that one connection leaves behind for the next (libuvc needs a fresh context per
// connection, so the camera sees many init/exit cycles).
TEST_F(Discovery, ManyConnectionsInARow) {
  for (int i = 0; i < 25; ++i) {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS) << "connection " << i;
    std::int16_t brightness = 99;
    ASSERT_EQ(uvc_get_brightness(s.devh(), &brightness, UVC_GET_CUR), UVC_SUCCESS);
  }
}

// Catches a camera that cannot serve several live contexts, or that lets a second program claim
// the interface the first one holds.
TEST_F(Discovery, SecondContextFindsTheCameraButItIsBusy) {
  {
    Session first;
    ASSERT_EQ(first.open_error(), UVC_SUCCESS);
    Session second;
    EXPECT_EQ(second.find_error(), UVC_SUCCESS);
    EXPECT_EQ(second.open_error(), UVC_ERROR_BUSY);
    EXPECT_EQ(tarqen_vcam::counters().contexts, 2);
    second.close();
    first.close();
    Session again;
    EXPECT_EQ(again.open_error(), UVC_SUCCESS);
  }
}

// Catches a knob guard that does not restore the previous value, or accepts a typo.
TEST_F(Knobs, GuardRestoresAndRejectsBadValues) {
  {
    ScopedKnob absent("TARQEN_VCAM_PRESENT", "0");
    Session s;
    EXPECT_EQ(s.find_error(), UVC_ERROR_NO_DEVICE);
  }
  Session s;
  EXPECT_EQ(s.find_error(), UVC_SUCCESS);
  EXPECT_THROW(ScopedKnob("TARQEN_VCAM_FAIL", "opne"), std::invalid_argument);
  EXPECT_THROW(ScopedKnob("TARQEN_VCAM_FRAMES", "nice"), std::invalid_argument);
  EXPECT_THROW(ScopedKnob("TARQEN_VCAM_STATUS", "0102"), std::invalid_argument);
  EXPECT_THROW(ScopedKnob("TARQEN_VCAM_COLOUR", "1"), std::invalid_argument);
}

struct EnvCase {
  const char *name;
  const char *variable;
  const char *value;
  const char *message;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.name; }

class BadEnvironment : public VcamTestWithParam<EnvCase> {};

// Catches a typo in a TARQEN_VCAM_* variable passing silently as the default.
TEST_P(BadEnvironment, SaysSoAndTheBusIsEmpty) {
  const EnvCase &c = GetParam();
  // Read when the first context is created, which is the uvc_init below.
  ASSERT_EQ(setenv(c.variable, c.value, 1), 0);
  CapturedFd err(STDERR_FILENO);
  {
    Session s;
    EXPECT_EQ(s.find_error(), UVC_ERROR_NO_DEVICE);
  }
  EXPECT_EQ(err.take(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, BadEnvironment,
    testing::Values(
        EnvCase{"Fault", "TARQEN_VCAM_FAIL", "open,unplg=2",
                "tarqen_vcam: TARQEN_VCAM_FAIL=open,unplg=2: unknown fault 'unplg=2'; the camera stays off the bus\n"},
        EnvCase{
            "UnplugNotDecimal", "TARQEN_VCAM_FAIL", "unplug=0x1",
            "tarqen_vcam: TARQEN_VCAM_FAIL=unplug=0x1: unplug=S needs S in seconds; the camera stays off the bus\n"},
        EnvCase{
            "UnplugOpenNegative", "TARQEN_VCAM_FAIL", "unplug-open=-1",
            "tarqen_vcam: TARQEN_VCAM_FAIL=unplug-open=-1: unplug-open=S needs S in seconds; the camera stays off the "
            "bus\n"},
        EnvCase{
            "ReturnNotDecimal", "TARQEN_VCAM_FAIL", "unplug=1,return=soon",
            "tarqen_vcam: TARQEN_VCAM_FAIL=unplug=1,return=soon: return=S needs S in seconds; the camera stays off the "
            "bus\n"},
        EnvCase{"CyclesNone", "TARQEN_VCAM_FAIL", "unplug=1,cycles=0",
                "tarqen_vcam: TARQEN_VCAM_FAIL=unplug=1,cycles=0: cycles=N needs a whole number N of at least 1; the "
                "camera "
                "stays off the bus\n"},
        EnvCase{"Frames", "TARQEN_VCAM_FRAMES", "nice",
                "tarqen_vcam: TARQEN_VCAM_FRAMES=nice: expected good, corrupt, truncated, oversize, garbage, "
                "no-huffman or textured; the "
                "camera stays off the bus\n"},
        EnvCase{"Id", "TARQEN_VCAM_ID", "12:zz",
                "tarqen_vcam: TARQEN_VCAM_ID=12:zz: expected VVVV:PPPP in hex; the camera stays off the bus\n"},
        EnvCase{"IdDigitMissing", "TARQEN_VCAM_ID", "120:0001",
                "tarqen_vcam: TARQEN_VCAM_ID=120:0001: expected VVVV:PPPP in hex; the camera stays off the bus\n"},
        EnvCase{"Present", "TARQEN_VCAM_PRESENT", "yes",
                "tarqen_vcam: TARQEN_VCAM_PRESENT=yes: expected 1 or 0; the camera stays off the bus\n"},
        EnvCase{"Firmware", "TARQEN_VCAM_FIRMWARE", "0102",
                "tarqen_vcam: TARQEN_VCAM_FIRMWARE=0102: expected 16 hex digits; the camera stays off the bus\n"}),
    CaseName());

// Catches environment knobs not reaching the camera (the demo's only way to set them).
TEST_F(Knobs, EnvironmentIdIsHonoured) {
  ASSERT_EQ(setenv("TARQEN_VCAM_ID", "0bad:cafe", 1), 0);
  Session s(0x0bad, 0xcafe);
  EXPECT_EQ(s.find_error(), UVC_SUCCESS);
  EXPECT_EQ(s.open_error(), UVC_SUCCESS);
}

// Catches leftovers at libusb_exit going unreported: an open handle, an extra device reference
// and a transfer never freed. A plain test: it leaves them on purpose.
TEST(Leftovers, ReportedAtExit) {
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device **list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_device *dev = libusb_ref_device(list[0]);
  libusb_free_device_list(list, 1);
  libusb_device_handle *h = nullptr;
  ASSERT_EQ(libusb_open(dev, &h), 0);
  libusb_transfer *t = libusb_alloc_transfer(0);
  unsigned char buf[32];
  libusb_fill_interrupt_transfer(
      t, h, 0x83, buf, sizeof buf, [](libusb_transfer *) {}, nullptr, 0);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  const tarqen_vcam::Counters c = tarqen_vcam::counters();
  EXPECT_EQ(c.open_handles, 1);
  EXPECT_EQ(c.device_refs, 1);
  EXPECT_EQ(c.live_transfers, 1);

  CapturedFd err(STDERR_FILENO);
  libusb_exit(ctx);
  EXPECT_EQ(err.take(),
            "tarqen_vcam: libusb_exit: 1 device handle(s) still open\n"
            "tarqen_vcam: libusb_exit: 1 transfer(s) not freed, 1 of them in flight\n"
            "tarqen_vcam: libusb_exit: 1 device reference(s) not released\n");
  libusb_free_transfer(t);
  expect_nothing_held();
}

// Catches an unplugged camera that still answers, still lists, or does not come back.
TEST_F(Unplug, CameraLeavesTheBusAndComesBack) {
  {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    tarqen_vcam::clear_transcript();
    tarqen_vcam::unplug();
    std::int16_t brightness = 99;
    EXPECT_EQ(uvc_get_brightness(s.devh(), &brightness, UVC_GET_CUR), UVC_ERROR_NO_DEVICE);
    EXPECT_EQ(brightness, 99);
    EXPECT_EQ(tarqen_vcam::transcript(), (std::vector<std::string>{"unplug", "ctrl a1 81 0200 0300 2 - NO_DEVICE"}));
  }
  {
    Session gone;
    EXPECT_EQ(gone.find_error(), UVC_ERROR_NO_DEVICE);
  }
  tarqen_vcam::replug();
  {
    Session back;
    EXPECT_EQ(back.open_error(), UVC_SUCCESS);
  }
}

}  // namespace
