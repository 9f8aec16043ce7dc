// The vendor units: commands on unit 1, the firmware and status exchanges on unit 6, the status
// report model, scripted reports and the vendor fault knobs.
#include <algorithm>

#include "support.h"

namespace {

using namespace tarqen_test;
using tarqen_vcam::ScopedKnob;

const std::string kStatusRequest = "010f0000000000000000000000000000";
const std::string kFirstReport = "00070001000013880000000000000000";

class Vendor : public VcamTest {
 protected:
  void SetUp() override {
    VcamTest::SetUp();
    ASSERT_EQ(session_.open_error(), UVC_SUCCESS);
  }
  // The connection ends before the fixture looks for what is left.
  void TearDown() override {
    session_.close();
    VcamTest::TearDown();
  }

  // Sends raw bytes with SET_CUR; returns libuvc's result (the byte count on success).
  int send(std::uint8_t unit, std::uint8_t selector, const std::string &hex) {
    std::vector<std::uint8_t> data = from_hex(hex);
    return uvc_set_ctrl(session_.devh(), unit, selector, data.data(), int(data.size()));
  }

  // One status exchange as the library makes it: request, then read into the same buffer.
  std::string status() {
    std::vector<std::uint8_t> buf = from_hex(kStatusRequest);
    EXPECT_EQ(uvc_set_ctrl(session_.devh(), 6, 14, buf.data(), 16), 16);
    EXPECT_EQ(uvc_get_ctrl(session_.devh(), 6, 15, buf.data(), 16, UVC_GET_CUR), 16);
    return to_hex(buf.data(), buf.size());
  }

  std::string firmware(int *result = nullptr) {
    std::vector<std::uint8_t> buf = from_hex("0b00000000000000");
    EXPECT_EQ(uvc_set_ctrl(session_.devh(), 6, 1, buf.data(), 8), 8);
    const int r = uvc_get_ctrl(session_.devh(), 6, 2, buf.data(), 8, UVC_GET_CUR);
    if (result) *result = r;
    return to_hex(buf.data(), buf.size());
  }

  Session session_;
};

// Catches a first report that differs from the model: exposure 7, focus idle, focus auto, white
// balance auto (5000 K).
TEST_F(Vendor, FirstReport) { EXPECT_EQ(status(), kFirstReport); }

// Catches focus states out of order: after a trigger, "focusing" (1) once, then "done" (2) until
// the next trigger.
TEST_F(Vendor, FocusTriggerStates) {
  EXPECT_EQ(status().substr(4, 2), "00");
  ASSERT_EQ(send(1, 8, "0102000000000000"), 8);
  EXPECT_EQ(status().substr(4, 2), "01");
  EXPECT_EQ(status().substr(4, 2), "02");
  EXPECT_EQ(status().substr(4, 2), "02");
  ASSERT_EQ(send(1, 8, "0102000000000000"), 8);
  EXPECT_EQ(status().substr(4, 2), "01");
  EXPECT_EQ(status().substr(4, 2), "02");
}

// Catches the exposure command not reaching the report, or a camera that clamps what it was sent.
TEST_F(Vendor, ExposureCommandIsReportedAsSent) {
  ASSERT_EQ(send(6, 14, "020c0000000000000000000000000000"), 16);
  EXPECT_EQ(status().substr(2, 2), "0c");
  ASSERT_EQ(send(6, 14, "02400000000000000000000000000000"), 16);
  EXPECT_EQ(status().substr(2, 2), "40");
}

// Catches the report's focus mode and white balance not following the standard controls.
TEST_F(Vendor, ReportFollowsFocusModeAndWhiteBalance) {
  ASSERT_EQ(uvc_set_focus_auto(session_.devh(), 0), UVC_SUCCESS);
  ASSERT_EQ(uvc_set_white_balance_temperature(session_.devh(), 3000), UVC_SUCCESS);
  // White balance still automatic: the report says 5000 K whatever the manual temperature is.
  EXPECT_EQ(status(), "00070000000013880000000000000000");
  ASSERT_EQ(uvc_set_white_balance_temperature_auto(session_.devh(), 0), UVC_SUCCESS);
  EXPECT_EQ(status(), "0007000000000bb80000000000000000");
}

// Catches an auto-exposure lock byte read the wrong way round, or a malformed command accepted.
TEST_F(Vendor, AutoExposureLock) {
  EXPECT_FALSE(tarqen_vcam::exposure_locked());
  ASSERT_EQ(send(1, 8, "ff05000000000000"), 8);
  EXPECT_TRUE(tarqen_vcam::exposure_locked());
  ASSERT_EQ(send(1, 8, "ff05010000000000"), 8);
  EXPECT_FALSE(tarqen_vcam::exposure_locked());
  EXPECT_EQ(send(1, 8, "ff05020000000000"), UVC_ERROR_PIPE);
  EXPECT_EQ(send(1, 8, "0300000000000000"), UVC_ERROR_PIPE);
  EXPECT_EQ(send(6, 14, "03000000000000000000000000000000"), UVC_ERROR_PIPE);
  EXPECT_EQ(send(6, 1, "0c00000000000000"), UVC_ERROR_PIPE);
  EXPECT_EQ(send(1, 8, "0102"), UVC_ERROR_PIPE);  // wrong length
}

// Catches a firmware reply other than the default or the TARQEN_VCAM_FIRMWARE value.
TEST_F(Vendor, FirmwareReply) {
  EXPECT_EQ(firmware(), "0102030400000000");
  ScopedKnob knob("TARQEN_VCAM_FIRMWARE", "A1B2C3D4E5F60718");
  EXPECT_EQ(firmware(), "a1b2c3d4e5f60718");
}

// Catches scripted reports answered out of turn, or the last one not repeating.
TEST_F(Vendor, ScriptedReportsInTurnThenTheLastRepeats) {
  ScopedKnob knob("TARQEN_VCAM_STATUS", "000f02010000101d0000000000000000,00030300000008970000000000000000");
  EXPECT_EQ(status(), "000f02010000101d0000000000000000");
  EXPECT_EQ(status(), "00030300000008970000000000000000");
  EXPECT_EQ(status(), "00030300000008970000000000000000");
}

struct VendorFault {
  const char *fault;
  std::uint8_t unit;
  std::uint8_t selector;
  bool read;          // GET_CUR, otherwise SET_CUR
  const char *bytes;  // sent, or the buffer's contents before the read
  int result;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const VendorFault &c, std::ostream *os) { *os << c.fault; }

class VendorFaults : public VcamTestWithParam<VendorFault> {};

// Catches a vendor fault knob that does not fail its request as the camera would, or that writes
// into the caller's buffer on failure.
TEST_P(VendorFaults, FailTheirRequest) {
  const VendorFault &f = GetParam();
  ScopedKnob fail("TARQEN_VCAM_FAIL", f.fault);
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  std::vector<std::uint8_t> buf = from_hex(f.bytes);
  const int r = f.read ? uvc_get_ctrl(s.devh(), f.unit, f.selector, buf.data(), int(buf.size()), UVC_GET_CUR)
                       : uvc_set_ctrl(s.devh(), f.unit, f.selector, buf.data(), int(buf.size()));
  EXPECT_EQ(r, f.result);
  // A failed request writes nothing; a short status read writes its 8 bytes only.
  const std::string expected = f.result == 8 ? "0007000100001388ffffffffffffffff" : f.bytes;
  EXPECT_EQ(to_hex(buf.data(), buf.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vendor, VendorFaults,
    testing::Values(VendorFault{"status-request", 6, 14, false, "010f0000000000000000000000000000", UVC_ERROR_PIPE},
                    VendorFault{"status-read", 6, 15, true, "010f0000000000000000000000000000", UVC_ERROR_PIPE},
                    VendorFault{"firmware-read", 6, 2, true, "0b00000000000000", UVC_ERROR_PIPE},
                    VendorFault{"status-short", 6, 15, true, "ffffffffffffffffffffffffffffffff", 8}),
    [](const auto &info) {
      std::string name = info.param.fault;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

// Catches faults that leak into the requests they do not name: the exposure command shares the
// status request's selector.
TEST_F(Vendor, StatusRequestFaultLeavesTheExposureCommand) {
  ScopedKnob fail("TARQEN_VCAM_FAIL", "status-request,firmware-read");
  EXPECT_EQ(send(6, 14, "02050000000000000000000000000000"), 16);
  EXPECT_EQ(send(6, 14, kStatusRequest), UVC_ERROR_PIPE);
  std::vector<std::uint8_t> buf(16);
  ASSERT_EQ(uvc_get_ctrl(session_.devh(), 6, 15, buf.data(), 16, UVC_GET_CUR), 16);
  EXPECT_EQ(to_hex(buf.data(), 16), "00050001000013880000000000000000");
}

}  // namespace
