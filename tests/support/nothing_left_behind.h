// "Nothing left behind" as a fixture's rule rather than each test's memory: every test on the
// virtual camera that derives from this fixture fails at teardown when the camera still holds a
// context, an open handle, a claimed interface, a transfer or a device reference, or when the camera
// reported leftovers at libusb_exit ("tarqen_vcam: libusb_exit: ...") on standard error at any moment
// of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "captured_fd.h"

namespace tarqen_test {

// Fails the test unless libuvc left nothing behind in the virtual camera: no live context, open
// handle, transfer, extra device reference or claimed interface.
void expect_nothing_held();

// The start of each line the virtual camera prints when libusb_exit finds a context not empty.
extern const char kLeftoverReport[];

class NothingLeftBehindTest : public ::testing::Test {
 protected:
  // Captures standard error for the whole test; captures a test makes inside pass their text on.
  void SetUp() override;
  // Runs after the deriving fixture ended its connection (call it last from an override).
  void TearDown() override;

  // Everything written to standard error so far in this test.
  std::string stderr_text() const;

 private:
  std::unique_ptr<CapturedFd> err_;
};

}  // namespace tarqen_test
