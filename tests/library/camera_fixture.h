// Shared helpers for the library's tests on the virtual camera.
//
// Each test runs in a process of its own (gtest_discover_tests), so the library's process-wide state
// starts fresh in every test.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nothing_left_behind.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"
#include "test_support.h"

namespace tarqen_test {

using namespace std::chrono_literals;

// Control transfers in the transcript, without the stream negotiation (interface 1) and, unless
// asked for, without the status poll's request and report.
std::vector<std::string> ctrl_lines(bool with_status = true);
std::vector<std::string> status_query_lines();

// The transcript line of a standard or vendor control transfer.
std::string ctrl_line(bool in, uint8_t request, uint8_t selector, uint8_t entity, int length,
                      const std::string &data, const std::string &result);
// Little-endian hex of the low `length` bytes of `value`, as the transcript writes data.
std::string le_hex(int32_t value, int length);

// The process's address space, in kilobytes: a finished thread that was never joined keeps its
// stack mapped, which the thread count cannot show. Summed over the mappings /proc/self/maps lists:
// under qemu-user those are the program's own, while the status file's VmSize is the emulator's
// (which grows with every thread ever created and holds no guest thread stack).
std::size_t address_space_kb();

// The stderr lines of uvc_print_stream_ctrl for an all-zero control block.
std::vector<std::string> zero_ctrl_dump();
// The labels uvc_print_stream_ctrl prints, in order.
std::vector<std::string> ctrl_dump_labels();

// A test on a running connection: SetUp leaves nothing started; start() streams and waits for the
// camera to send; TearDown always stops and waits for the worker to end, so no test leaks a worker
// into the process exit, and then applies the rule that nothing is left behind.
class CameraTest : public NothingLeftBehindTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers the event recorder, starts streaming and waits until the camera sends `stream_line`.
  void start(const std::string &stream_line = "stream start MJPEG 800x600 30", bool park = false);
  // start() plus holding the worker in its first poll event; clears the transcript afterwards.
  void start_parked();
  // Stops, lets a parked worker go and waits for the worker to end.
  void finish();
};

}  // namespace tarqen_test
