// A program that ends while its connection streams: the library's exit handler gives the camera
// back, within a bound, and says so when it cannot (an exit from a callback).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "deadline.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "text.h"

namespace tarqen_test {
namespace {

struct ExitCase {
  const char *name;
  const char *how;  // the program's argument
  int status;
  const char *said;  // the line the library writes on standard error once, or nullptr for none
  bool released;     // the camera is given back
};

std::ostream &operator<<(std::ostream &os, const ExitCase &c) { return os << c.name; }

const char kCannotWait[] =
    "tarqen_cam: exit from a frame or status callback cannot wait for the camera to be released\n";
const char kNotReleased[] = "tarqen_cam: the camera was not released within 2 seconds of exit\n";
const char kExiting[] = "quorva_startStreamming: the process is exiting; not started\n";

class ExitHandlerTest : public ::testing::TestWithParam<ExitCase> {};

// Catches a program that returns from main or calls exit while streaming and leaves the camera
// claimed (no "stream stop", no "close", no kernel driver attached again in the camera's
// transcript, a leftover report from the camera), an exit from a callback that hangs waiting for its own thread or for
// the thread that waits for it, an exit held for good by a worker that does not end, and giving up without a word; a
// forked child's exit that waits for (or hangs on) the parent's worker and says the camera was not released; a start
// made once the handler ran that takes the camera again; and a status query from the program's own exit handler that
// reads what exit destroyed (AddressSanitizer).
TEST_P(ExitHandlerTest, ReleasesTheCameraOrSaysWhyNot) {
  const ExitCase &c = GetParam();
  ScratchDir dir;
  const std::string log = dir.path() + "/transcript";
  std::vector<std::string> env{"TARQEN_VCAM_LOG=" + log};
  // LeakSanitizer cannot stop the world in a child forked from a process with threads: it still
  // counts the parent's threads and may wait for them for good. The children's exit is what is
  // tested here, not their leaks.
  const char *asan = std::getenv("ASAN_OPTIONS");
  if (std::string(c.how) == "fork-exit" && asan != nullptr)
    env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  std::vector<std::string> replaced;
  for (const std::string &entry : env) replaced.push_back(entry.substr(0, entry.find('=')));
  ChildProcess program({FORGETFUL_PROGRAM, c.how}, environment_without(replaced, env));
  program.close_input();
  const std::optional<int> status = program.wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.out() << program.err();
  EXPECT_EQ(*status, c.status) << program.err();

  const std::vector<std::string> transcript = lines_of(read_file(log));
  const auto started = std::find(transcript.begin(), transcript.end(), "stream start MJPEG 800x600 30");
  ASSERT_NE(started, transcript.end()) << "the camera never streamed";
  const std::string err = program.err();
  if (c.released) {
    if (c.said != nullptr) {
      EXPECT_EQ(count_of(err, c.said), 1u) << err;
    }
    const auto stopped = std::find(started, transcript.end(), "stream stop");
    EXPECT_NE(stopped, transcript.end()) << "the stream was left running";
    EXPECT_NE(std::find(stopped, transcript.end(), "close"), transcript.end()) << "the handle was left open";
    for (const char *attached : {"attach 0", "attach 1"}) {
      EXPECT_NE(std::find(stopped, transcript.end(), attached), transcript.end())
          << "the kernel driver was not given back: " << attached;
    }
    EXPECT_EQ(lines_of(program.out()), kConnectionProgress);
    EXPECT_EQ(err.find("tarqen_cam: "), std::string::npos) << err;
    EXPECT_EQ(err.find("tarqen_vcam: "), std::string::npos) << "the camera reports leftovers\n" << err;
  } else {
    EXPECT_EQ(std::count(started, transcript.end(), "close"), 0) << "released after all?";
    EXPECT_EQ(count_of(err, c.said), 1u) << err;
    // The camera's own report of what the program kept: the library said so rather than hide it.
    EXPECT_NE(err.find("tarqen_vcam: at exit: interface 1 left detached"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ExitHandlerTest,
    ::testing::Values(ExitCase{"ReturnFromMain", "return", 0, nullptr, true},
                      ExitCase{"ExitOnTheMainThread", "exit", 0, nullptr, true},
                      ExitCase{"ExitFromTheStatusCallback", "status-callback", 3, kCannotWait, false},
                      ExitCase{"ExitFromTheFrameCallback", "frame-callback", 4, kCannotWait, false},
                      ExitCase{"WorkerThatDoesNotEnd", "held-worker", 0, kNotReleased, false},
                      ExitCase{"ForkedChildrenExit", "fork-exit", 0, nullptr, true},
                      ExitCase{"StartAfterTheHandlerRan", "start-after-exit", 0, kExiting, true},
                      ExitCase{"QueryFromAnExitHandler", "query-at-exit", 0, nullptr, true}),
    CaseName());

}  // namespace
}  // namespace tarqen_test
