// The checks that need the virtual camera's test interface, apart from the other helpers so that a
// test program that runs the camera only in a child process does not have to link it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "captured_fd.h"
#include "nothing_left_behind.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {

void expect_nothing_held() {
  const tarqen_vcam::Counters c = tarqen_vcam::counters();
  EXPECT_EQ(c.contexts, 0);
  EXPECT_EQ(c.open_handles, 0);
  EXPECT_EQ(c.live_transfers, 0);
  EXPECT_EQ(c.device_refs, 0);
  EXPECT_EQ(c.claimed_interfaces, 0);
}

const char kLeftoverReport[] = "tarqen_vcam: libusb_exit: ";

void NothingLeftBehindTest::SetUp() { err_ = std::make_unique<CapturedFd>(STDERR_FILENO); }

void NothingLeftBehindTest::TearDown() {
  {
    SCOPED_TRACE("what the camera holds after the test");
    expect_nothing_held();
  }
  const std::string err = stderr_text();
  std::vector<std::string> leftovers;
  for (const std::string &line : lines_of(err)) {
    if (line.rfind(kLeftoverReport, 0) == 0) leftovers.push_back(line);
  }
  EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
  err_.reset();
}

std::string NothingLeftBehindTest::stderr_text() const { return err_ ? err_->text() : std::string(); }

}  // namespace tarqen_test
