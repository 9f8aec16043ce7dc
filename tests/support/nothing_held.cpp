// The checks that need the virtual camera's test interface, apart from the other helpers so that a
// test program that runs the camera only in a child process does not have to link it.
#include <gtest/gtest.h>

#include "tarqen_vcam.h"
#include "test_support.h"

namespace tarqen_test {

void expect_nothing_held() {
  const tarqen_vcam::Counters c = tarqen_vcam::counters();
  EXPECT_EQ(c.contexts, 0);
  EXPECT_EQ(c.open_handles, 0);
  EXPECT_EQ(c.live_transfers, 0);
  EXPECT_EQ(c.device_refs, 0);
  EXPECT_EQ(c.claimed_interfaces, 0);
}

}  // namespace tarqen_test
