// Vendor commands on units 1 and 6 and the status query, on the wire and as events.
#include <array>
#include <functional>

#include "camera_fixture.h"
#include "case_name.h"
#include "deadline.h"
#include "event_recorder.h"

namespace tarqen_test {
namespace {

const std::string kZeros28(28, '0');
const std::string kStatusRequest = "ctrl 21 01 0e00 0600 16 010f" + kZeros28 + " 16";

// Reports as TARQEN_VCAM_STATUS takes them: bytes 1, 2, 3 and 6-7 set, the rest zero.
std::string report(uint8_t ev, uint8_t focus, uint8_t mode, uint16_t kelvin) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "00%02x%02x%02x0000%04x0000000000000000", ev, focus, mode, kelvin);
  return hex;
}

std::string report_line(const std::string &hex) { return "ctrl a1 81 0f00 0600 16 " + hex + " 16"; }

struct VendorCase {
  const char *name;
  std::function<void()> action;
  std::vector<std::string> wire;
};

std::ostream &operator<<(std::ostream &os, const VendorCase &c) { return os << c.name; }

class VendorMessageTest : public CameraTest, public ::testing::WithParamInterface<VendorCase> {};

// Catches a wrong unit, selector, length or byte in a vendor message (the inverted lock byte, the
// exposure's low byte), and stray extra requests.
TEST_P(VendorMessageTest, SendsExactBytes) {
  start_parked();
  GetParam().action();
  EXPECT_EQ(ctrl_lines(), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, VendorMessageTest,
    ::testing::Values(
        VendorCase{"FocusTrigger", [] { quorva_startFocus(); }, {"ctrl 21 01 0800 0100 8 0102000000000000 8"}},
        VendorCase{"Lock", [] { quorva_setAutoExposureLock(true); }, {"ctrl 21 01 0800 0100 8 ff05000000000000 8"}},
        VendorCase{"Unlock", [] { quorva_setAutoExposureLock(false); }, {"ctrl 21 01 0800 0100 8 ff05010000000000 8"}},
        VendorCase{
            "ExposureLowByte", [] { quorva_setExposure(0x0105); }, {"ctrl 21 01 0e00 0600 16 0205" + kZeros28 + " 16"}},
        VendorCase{
            "ExposureNegative", [] { quorva_setExposure(-2); }, {"ctrl 21 01 0e00 0600 16 02fe" + kZeros28 + " 16"}},
        VendorCase{"ExposureLimitsAskNothing",
                   [] {
                     int16_t v = 0;
                     for (int kind : {0, 1, 2, 5}) quorva_getExposure(&v, kind);
                   },
                   {}},
        VendorCase{"AutoExposureLockReadAsksNothing",
                   [] {
                     bool locked = true;
                     quorva_getAutoExposureLock(&locked);
                   },
                   {}},
        VendorCase{"StatusQuery",
                   [] { quorva_Retrieve_all_xu(); },
                   {kStatusRequest, report_line("00070001000013880000000000000000")}}),
    CaseName());

using VendorTest = CameraTest;

// Catches a lock state not stored, stored inverted, or read back from the camera.
TEST_F(VendorTest, AutoExposureLockReachesTheCameraAndReadsBackTheRequest) {
  start_parked();
  bool locked = false;
  quorva_setAutoExposureLock(true);
  EXPECT_TRUE(tarqen_vcam::exposure_locked());
  quorva_getAutoExposureLock(&locked);
  EXPECT_TRUE(locked);
  quorva_setAutoExposureLock(false);
  EXPECT_FALSE(tarqen_vcam::exposure_locked());
  quorva_getAutoExposureLock(&locked);
  EXPECT_FALSE(locked);
}

// Catches the exposure limits read from the camera or mixed up, and an out-of-range kind that
// writes something.
TEST_F(VendorTest, ExposureLimitsAreFixed) {
  start_parked();
  int16_t v = -100;
  quorva_getExposure(&v, 0);
  EXPECT_EQ(v, 7);
  quorva_getExposure(&v, 1);
  EXPECT_EQ(v, 15);
  quorva_getExposure(&v, 2);
  EXPECT_EQ(v, 1);
  v = -100;
  quorva_getExposure(&v, 5);
  EXPECT_EQ(v, -100);
  quorva_getExposure(&v, -1);
  EXPECT_EQ(v, -100);
}

struct FirmwareCase {
  const char *name;
  const char *knob;  // TARQEN_VCAM_FIRMWARE or TARQEN_VCAM_FAIL
  const char *value;
  std::array<uint8_t, 8> version;
  std::string reply;  // the reply's transcript line
};

std::ostream &operator<<(std::ostream &os, const FirmwareCase &c) { return os << c.name; }

class FirmwareTest : public CameraTest, public ::testing::WithParamInterface<FirmwareCase> {};

// Catches a firmware request with wrong bytes, a reply not handed out unchanged, and the request
// bytes handed out as a version when the reply fails.
TEST_P(FirmwareTest, HandsOutTheReplyOrEightZeroBytes) {
  tarqen_vcam::ScopedKnob knob(GetParam().knob, GetParam().value);
  start_parked();
  std::array<uint8_t, 8> out;
  out.fill(0xEE);
  quorva_getFirmwareVersion(out.data());
  EXPECT_EQ(out, GetParam().version);
  EXPECT_EQ(ctrl_lines(), (std::vector<std::string>{"ctrl 21 01 0100 0600 8 0b00000000000000 8", GetParam().reply}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FirmwareTest,
    ::testing::Values(FirmwareCase{"Answered",
                                   "TARQEN_VCAM_FIRMWARE",
                                   "0a0b0c0d01020304",
                                   {0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04},
                                   "ctrl a1 81 0200 0600 8 0a0b0c0d01020304 8"},
                      FirmwareCase{
                          "ReadStalls", "TARQEN_VCAM_FAIL", "firmware-read", {}, "ctrl a1 81 0200 0600 8 - PIPE"}),
    CaseName());

// Catches events out of order, on the wrong thread, or raised again for an unchanged report.
TEST_F(VendorTest, PollRaisesTheFirstReportsEventsInOrderOnTheWorker) {
  tarqen_vcam::ScopedKnob status("TARQEN_VCAM_STATUS", report(0x07, 0x00, 0x01, 7500));
  start();
  ASSERT_TRUE(EventRecorder::instance().wait_for_events(4));
  ASSERT_TRUE(wait_until([] { return status_query_lines().size() >= 4; })) << "no second poll";
  finish();
  EXPECT_EQ(
      EventRecorder::instance().events(),
      (std::vector<Event>{
          {"ev", 7, true}, {"focusStatus", 0, true}, {"FocusMode", 1, true}, {"Whitebalance Value", 7500, true}}));
}

// Catches a current exposure read that skips the query, delivers its events elsewhere or after
// the value, or writes something other than the reported value; and an event delivered on this
// thread while the worker runs the callback of the same name (the worker is held in its "ev"):
// that one is handed over to the worker, which delivers it once its callback returns.
TEST_F(VendorTest, CurrentExposureRunsOneQueryOnTheCallersThread) {
  tarqen_vcam::ScopedKnob status("TARQEN_VCAM_STATUS",
                                 report(0x07, 0x00, 0x01, 5000) + "," + report(0x09, 0x02, 0x01, 5000));
  start_parked();
  int16_t v = 0;
  quorva_getExposure(&v, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(ctrl_lines(), (std::vector<std::string>{kStatusRequest, report_line(report(0x09, 0x02, 0x01, 5000))}));
  std::vector<Event> mine;
  for (const Event &e : EventRecorder::instance().events()) {
    if (!e.on_worker) mine.push_back(e);
  }
  EXPECT_EQ(mine, (std::vector<Event>{{"focusStatus", 1, false}}));
  finish();
  // The worker's own "focusStatus" 0 was overtaken by this thread's 1.
  EXPECT_EQ(EventRecorder::instance().events(), (std::vector<Event>{{"ev", 7, true},
                                                                    {"focusStatus", 1, false},
                                                                    {"ev", 9, true},
                                                                    {"FocusMode", 1, true},
                                                                    {"Whitebalance Value", 5000, true}}));
}

// Catches caches that stop updating without a callback, and a callback registered later that is
// told about values it already missed.
TEST_F(VendorTest, CachesUpdateWithoutACallbackAndLaterCallbacksSeeOnlyLaterChanges) {
  tarqen_vcam::ScopedKnob status(
      "TARQEN_VCAM_STATUS",
      report(0x07, 0x00, 0x01, 5000) + "," + report(0x09, 0x02, 0x01, 5000) + "," + report(0x09, 0x02, 0x01, 6000));
  start_parked();
  const std::size_t before = EventRecorder::instance().events().size();
  quorva_setStatusCallback(nullptr);
  int16_t v = 0;
  quorva_getExposure(&v, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(v, 9) << "the cache updates without a callback";
  EXPECT_EQ(EventRecorder::instance().events().size(), before);

  quorva_setStatusCallback(EventRecorder::callback);
  quorva_Retrieve_all_xu();
  std::vector<Event> mine;
  for (const Event &e : EventRecorder::instance().events()) {
    if (!e.on_worker) mine.push_back(e);
  }
  EXPECT_EQ(mine, (std::vector<Event>{{"Whitebalance Value", 6000, false}}));
}

struct FailedQueryCase {
  const char *name;
  const char *fault;
  std::vector<std::string> wire;
};

std::ostream &operator<<(std::ostream &os, const FailedQueryCase &c) { return os << c.name; }

class FailedStatusQueryTest : public CameraTest, public ::testing::WithParamInterface<FailedQueryCase> {};

// Catches a failure reported as data: the request bytes (or a short reply) parsed as a report,
// raising "ev" 15, "focusStatus" 0 and "FocusMode" 0 and changing the caches.
TEST_P(FailedStatusQueryTest, RaisesNothingAndLeavesTheCaches) {
  tarqen_vcam::ScopedKnob fault("TARQEN_VCAM_FAIL", GetParam().fault);
  start();
  ASSERT_TRUE(wait_until([] {
    std::size_t requests = 0;
    for (const std::string &line : ctrl_lines()) requests += line.rfind("ctrl 21 01 0e00", 0) == 0;
    return requests >= 1;
  })) << "the poll never ran";
  tarqen_vcam::clear_transcript();
  int16_t v = -7;
  quorva_getExposure(&v, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(v, -7) << "the camera never reported an exposure";
  const std::vector<std::string> wire = ctrl_lines();
  ASSERT_GE(wire.size(), GetParam().wire.size());
  // The poll may have added its own failed query meanwhile; the caller's is the last one.
  EXPECT_EQ(std::vector<std::string>(wire.end() - GetParam().wire.size(), wire.end()), GetParam().wire);
  finish();
  EXPECT_TRUE(EventRecorder::instance().events().empty())
      << ::testing::PrintToString(EventRecorder::instance().events());
  EXPECT_EQ(cache_ev, 1);
  EXPECT_EQ(cache_focusStatus, -1);
  EXPECT_EQ(cache_AFType, -1);
  EXPECT_EQ(cache_wb_value, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedStatusQueryTest,
    ::testing::Values(
        FailedQueryCase{"ReadStalls", "status-read", {kStatusRequest, "ctrl a1 81 0f00 0600 16 - PIPE"}},
        FailedQueryCase{"ReadShort", "status-short", {kStatusRequest, "ctrl a1 81 0f00 0600 16 0007000100001388 8"}},
        FailedQueryCase{"RequestStalls", "status-request", {"ctrl 21 01 0e00 0600 16 010f" + kZeros28 + " PIPE"}}),
    CaseName());

struct ReportedExposureCase {
  const char *name;
  std::string status;  // TARQEN_VCAM_STATUS
  int16_t written;     // what the current exposure read leaves in an output that held -7
};

std::ostream &operator<<(std::ostream &os, const ReportedExposureCase &c) { return os << c.name; }

class ReportedExposureTest : public CameraTest, public ::testing::WithParamInterface<ReportedExposureCase> {};

// Catches the library's starting value handed out as the camera's (the first report's exposure
// equals it, or no report carried a valid one), and a reported value forgotten when the connection
// closes.
TEST_P(ReportedExposureTest, WritesOnlyWhatAReportCarried) {
  tarqen_vcam::ScopedKnob status("TARQEN_VCAM_STATUS", GetParam().status);
  start();
  int16_t open = -7;
  quorva_getExposure(&open, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(open, GetParam().written);
  finish();
  tarqen_vcam::clear_transcript();
  int16_t closed = -7;
  quorva_getExposure(&closed, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(closed, GetParam().written) << "after the connection closed";
  EXPECT_TRUE(tarqen_vcam::transcript().empty());
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportedExposureTest,
                         ::testing::Values(ReportedExposureCase{"One", report(0x01, 0x00, 0x01, 5000), 1},
                                           ReportedExposureCase{"Nine", report(0x09, 0x00, 0x01, 5000), 9},
                                           ReportedExposureCase{"ZeroIsMidUpdate", report(0x00, 0x00, 0x01, 5000), -7},
                                           ReportedExposureCase{"SixteenIsMidUpdate", report(0x10, 0x00, 0x01, 5000),
                                                                -7}),
                         CaseName());

struct NoConnectionCase {
  const char *name;
  // Runs the operation with no connection open and checks what it wrote to its outputs.
  std::function<void()> run;
};

std::ostream &operator<<(std::ostream &os, const NoConnectionCase &c) { return os << c.name; }

class NoConnectionTest : public CameraTest, public ::testing::WithParamInterface<NoConnectionCase> {};

// Catches an operation that talks to the camera (or crashes) with no connection open, raises an
// event, or writes an output although nothing answered.
TEST_P(NoConnectionTest, SendsNothingAndWritesNothing) {
  quorva_setStatusCallback(EventRecorder::callback);
  GetParam().run();
  EXPECT_TRUE(tarqen_vcam::transcript().empty()) << ::testing::PrintToString(tarqen_vcam::transcript());
  EXPECT_TRUE(EventRecorder::instance().events().empty())
      << ::testing::PrintToString(EventRecorder::instance().events());
}

// A 16-bit getter's row: the output keeps the value it held.
NoConnectionCase word_getter(const char *name, void (*get)(int16_t *, int)) {
  return {name, [get] {
            int16_t word = -7;
            get(&word, QUORVA_QUERY_CURRENT);
            EXPECT_EQ(word, -7);
          }};
}

// A one-byte getter's row: the flag keeps the value it held.
NoConnectionCase flag_getter(const char *name, void (*get)(bool *, int)) {
  return {name, [get] {
            bool flag = true;
            get(&flag, QUORVA_QUERY_CURRENT);
            EXPECT_TRUE(flag);
          }};
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NoConnectionTest,
    ::testing::Values(
        NoConnectionCase{"StartFocus", [] { quorva_startFocus(); }},
        NoConnectionCase{"SetAutoExposureLockIsRemembered",
                         [] {
                           quorva_setAutoExposureLock(true);
                           bool locked = false;
                           quorva_getAutoExposureLock(&locked);
                           EXPECT_TRUE(locked) << "the lock request is remembered without a connection";
                         }},
        NoConnectionCase{"SetExposure", [] { quorva_setExposure(5); }},
        NoConnectionCase{"RetrieveAllXu", [] { quorva_Retrieve_all_xu(); }},
        NoConnectionCase{"SetBrightness", [] { quorva_setBrightness(3); }},
        NoConnectionCase{"SetContrast", [] { quorva_setContrast(3); }},
        NoConnectionCase{"SetGamma", [] { quorva_setGamma(300); }},
        NoConnectionCase{"SetHue", [] { quorva_setHue(3); }},
        NoConnectionCase{"SetSaturation", [] { quorva_setSaturation(3); }},
        NoConnectionCase{"SetSharpness", [] { quorva_setSharpness(3); }},
        NoConnectionCase{"SetWhiteBalance", [] { quorva_setWhiteBalance(5000); }},
        NoConnectionCase{"SetAutoWhiteBalance", [] { quorva_setAutoWhiteBalance(0); }},
        NoConnectionCase{"SetFocusManual", [] { quorva_setFocus(1, 100); }},
        NoConnectionCase{"SetFocusAuto", [] { quorva_setFocus(0, 100); }},
        NoConnectionCase{"SetFrequency", [] { quorva_setFrequency(0); }},
        word_getter("GetBrightness", quorva_getBrightness), word_getter("GetContrast", quorva_getContrast),
        word_getter("GetGamma", quorva_getGamma), word_getter("GetHue", quorva_getHue),
        word_getter("GetSaturation", quorva_getSaturation), word_getter("GetSharpness", quorva_getSharpness),
        word_getter("GetWhiteBalance", quorva_getWhiteBalance), word_getter("GetFocusValue", quorva_getFocusValue),
        NoConnectionCase{"GetUVCProperty",
                         [] {
                           int16_t word = -7;
                           quorva_getUVCProperty("getBrightness", &word, QUORVA_QUERY_CURRENT);
                           EXPECT_EQ(word, -7);
                         }},
        flag_getter("GetAutoWhiteBalance", quorva_getAutoWhiteBalance), flag_getter("GetFocus", quorva_getFocus),
        NoConnectionCase{"GetFrequency",
                         [] {
                           int mode = -7;
                           quorva_getFrequency(&mode, QUORVA_QUERY_CURRENT);
                           EXPECT_EQ(mode, -7);
                         }},
        NoConnectionCase{"GetExposureCurrentBeforeAnyReport",
                         [] {
                           int16_t ev = -7;
                           quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
                           EXPECT_EQ(ev, -7) << "no report has carried an exposure yet";
                         }},
        NoConnectionCase{"GetFirmwareVersionIsEightZeros",
                         [] {
                           std::array<uint8_t, 8> firmware;
                           firmware.fill(0xEE);
                           quorva_getFirmwareVersion(firmware.data());
                           EXPECT_EQ(firmware, (std::array<uint8_t, 8>{}));
                         }}),
    CaseName());

}  // namespace
}  // namespace tarqen_test
