// The function record, through the C checks in function_record_test.c.
#include <array>

#include "camera_fixture.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "function_record_test.h"

namespace tarqen_test {
namespace {

using FunctionRecordTest = CameraTest;

// Catches a slot missing, out of order or holding another operation, and a member at the wrong
// offset (the layout is the interface).
TEST_F(FunctionRecordTest, EverySlotHoldsItsOperationAtItsPosition) {
  EXPECT_EQ(record_slot_count(), 32);
  EXPECT_EQ(record_first_bad_slot(), -1);
  EXPECT_TRUE(record_fills_identically());
}

// Catches an init_Quorva that touches the camera or libuvc.
TEST_F(FunctionRecordTest, InitBeforeAnyCameraCausesNoTraffic) {
  tarqen_vcam::ScopedKnob absent("TARQEN_VCAM_PRESENT", "0");
  record_init_only();
  EXPECT_TRUE(tarqen_vcam::transcript().empty());
}

int wait_streaming() {
  return tarqen_vcam::wait_for_line("stream start MJPEG 1024x768 30", kDeadline) &&
         FrameSizeRecorder::instance().wait_for(1);
}

// Catches a record whose slots reach the wrong operations in a real session from C.
TEST_F(FunctionRecordTest, ShortSessionThroughTheSlotsAlone) {
  tarqen_vcam::ScopedKnob firmware("TARQEN_VCAM_FIRMWARE", "0102030405060708");
  const RecordHooks hooks{FrameSizeRecorder::callback, EventRecorder::callback, wait_streaming};
  RecordResult result{};
  ASSERT_EQ(record_session(&hooks, &result), 1);
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));

  EXPECT_TRUE(result.formats);
  EXPECT_EQ(result.brightness, 12);
  EXPECT_TRUE(result.locked);
  EXPECT_EQ(result.exposure_max, 15);
  EXPECT_EQ((std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}),
            (std::array<uint8_t, 8>{result.firmware[0], result.firmware[1], result.firmware[2], result.firmware[3],
                                    result.firmware[4], result.firmware[5], result.firmware[6], result.firmware[7]}));
  EXPECT_TRUE(result.manual);
  EXPECT_EQ(result.focus, 300);
  EXPECT_EQ(result.frequency, 0);
  for (const auto &size : FrameSizeRecorder::instance().sizes()) {
    EXPECT_EQ(size, (std::pair<uint32_t, uint32_t>{1024, 768}));
  }
  EXPECT_TRUE(tarqen_vcam::exposure_locked());
  EXPECT_EQ(tarqen_vcam::control_value(3, 0x02), 12);

  EXPECT_EQ(ctrl_lines(false),
            (std::vector<std::string>{
                "ctrl 21 01 0200 0300 2 0c00 2", "ctrl a1 81 0200 0300 2 0c00 2",
                "ctrl 21 01 0800 0100 8 0102000000000000 8", "ctrl 21 01 0800 0100 8 ff05000000000000 8",
                "ctrl 21 01 0100 0600 8 0b00000000000000 8", "ctrl a1 81 0200 0600 8 0102030405060708 8",
                "ctrl 21 01 0800 0200 1 00 1", "ctrl 21 01 0600 0200 2 2c01 2", "ctrl a1 81 0800 0200 1 00 1",
                "ctrl a1 81 0600 0200 2 2c01 2", "ctrl 21 01 0500 0300 1 00 1", "ctrl a1 81 0500 0300 1 00 1"}));
}

}  // namespace
}  // namespace tarqen_test
