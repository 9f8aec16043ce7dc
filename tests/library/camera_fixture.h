// Helpers of the library's tests on the virtual camera alone; their fixture, CameraTest, is shared
// with the reliability tests (tests/support/camera_test.h).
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

#include "camera_test.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

namespace tarqen_test {

using namespace std::chrono_literals;

// Control transfers in the transcript, without the stream negotiation (interface 1) and, unless
// asked for, without the status poll's request and report.
std::vector<std::string> ctrl_lines(bool with_status = true);
std::vector<std::string> status_query_lines();

// The transcript line of a standard or vendor control transfer.
std::string ctrl_line(bool in, uint8_t request, uint8_t selector, uint8_t entity, int length, const std::string &data,
                      const std::string &result);
// Little-endian hex of the low `length` bytes of `value`, as the transcript writes data.
std::string le_hex(int32_t value, int length);

// The process's address space, in kilobytes: a finished thread that was never joined keeps its
// stack mapped, which the thread count cannot show. Summed over the mappings /proc/self/maps lists:
// under qemu-user those are the program's own, while the status file's VmSize is the emulator's
// (which grows with every thread ever created and holds no guest thread stack).
std::size_t address_space_kb();

// The stderr lines of uvc_print_stream_ctrl for an all-zero control block.
std::vector<std::string> zero_ctrl_dump();

}  // namespace tarqen_test
