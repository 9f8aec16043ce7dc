// Helpers of the virtual camera's tests alone; what they share with the other tests is in
// tests/support. Each test runs in a process of its own (gtest_discover_tests), so the camera's
// process-wide state starts fresh in every test.
#pragma once

#include <gtest/gtest.h>
#include <libuvc/libuvc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "nothing_left_behind.h"
#include "pictures.h"
#include "tarqen_vcam.h"

namespace tarqen_test {

constexpr std::uint16_t kVendor = CAMERA_VENDOR_ID;
constexpr std::uint16_t kProduct = CAMERA_PRODUCT_ID;

// One connection as the library makes it: a fresh libuvc context, the camera found by its IDs,
// opened. Closed, released and exited in reverse order by the destructor.
class Session {
 public:
  explicit Session(std::uint16_t vendor = kVendor, std::uint16_t product = kProduct);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  uvc_error_t find_error() const { return find_error_; }
  uvc_error_t open_error() const { return open_error_; }
  uvc_device_handle_t *devh() const { return devh_; }
  // Ends the connection now; the destructor then does nothing.
  void close();

 private:
  uvc_context_t *ctx_ = nullptr;
  uvc_device_t *dev_ = nullptr;
  uvc_device_handle_t *devh_ = nullptr;
  uvc_error_t find_error_ = UVC_SUCCESS;
  uvc_error_t open_error_ = UVC_SUCCESS;
};

// The fixture of the camera's own tests: each fails at teardown when the camera still holds a
// context, handle, claim, transfer or device reference, or reported leftovers at libusb_exit during
// the test (NothingLeftBehindTest). The few tests that make the camera report leftovers on purpose
// check that report themselves and stay plain tests.
using VcamTest = NothingLeftBehindTest;
template <typename Param>
class VcamTestWithParam : public NothingLeftBehindTest, public testing::WithParamInterface<Param> {};

// Runs `work` on a thread of its own and fails the whole test process if it does not return
// within `timeout`: a call into libuvc that hangs cannot be abandoned any other way.
void finishes_within(const char *what, std::chrono::milliseconds timeout, const std::function<void()> &work);

// Checks the camera's bars (pictures.h) in a packed RGB picture, within a tolerance for JPEG error.
testing::AssertionResult shows_bars(const std::uint8_t *rgb, int width, int height, int step);

std::vector<std::uint8_t> from_hex(const std::string &hex);
std::string to_hex(const std::uint8_t *data, std::size_t size);

}  // namespace tarqen_test
