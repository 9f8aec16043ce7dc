// The tests' environment against the shell's: a knob that the developer's shell exports must not
// reach a test, whose outcome would then depend on it (the demo's session tests waited out their
// deadline with TARQEN_VCAM_KERNEL_DRIVER=0 exported). The build clears every knob the virtual
// camera knows (tests/CMakeLists.txt) and sets TARQEN_VCAM_LOCK_DIR=none; the names come from the camera itself, so a
// new knob needs no list of its own here.
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "deadline.h"
#include "support.h"

namespace {

using tarqen_test::ChildProcess;
using tarqen_test::kDeadline;
using tarqen_test::VcamTest;

using TestEnvironment = VcamTest;

// The probe of the environment CTest gives each test, run below with the shell's knobs exported. The
// one knob the build sets there keeps the camera's claims in each test's process, so that tests side
// by side never find it in use (a run of the test program outside CTest lacks it).
TEST_F(TestEnvironment, HoldsNoKnob) {
  for (const std::string &name : tarqen_vcam::knob_names()) {
    const char *value = std::getenv(name.c_str());
    if (name == "TARQEN_VCAM_LOCK_DIR") {
      EXPECT_STREQ(value, "none") << name << " is not the build's own";
    } else {
      EXPECT_EQ(value, nullptr) << name << " reached the test from the shell";
    }
  }
}

// Catches a knob that the build does not clear for the tests: CTest runs the probe above in a
// shell that exports every knob, as a developer's might.
TEST_F(TestEnvironment, NoKnobOfTheShellReachesATest) {
  const std::vector<std::string> names = tarqen_vcam::knob_names();
  ASSERT_FALSE(names.empty());
  std::vector<std::string> exported;
  for (const std::string &name : names) exported.push_back(name + "=exported-by-the-shell");
  ChildProcess ctest({CTEST_COMMAND, "--test-dir", TEST_BINARY_DIR, "--output-on-failure", "--no-tests=error", "-R",
                      "^TestEnvironment\\.HoldsNoKnob$"},
                     tarqen_test::environment_without({}, exported));
  const auto status = ctest.wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "ctest did not end";
  EXPECT_EQ(*status, 0) << ctest.out() << ctest.err();
}

}  // namespace
