/*
 * Opens and tears down libuvc connections for the tests, runs calls that might hang under a time
 * limit, and converts bytes to and from hex. A connection is built in stages, each depending on
 * the one before, and a null pointer marks a stage not reached. Teardown relies on those nulls.
 */
#include "support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarqen_test {

Session::Session(std::uint16_t vendor, std::uint16_t product) {
  if (uvc_init(&ctx_, nullptr) != UVC_SUCCESS) {
    ctx_ = nullptr;
    find_error_ = UVC_ERROR_OTHER;
    return;
  }
  find_error_ = uvc_find_device(ctx_, &dev_, vendor, product, nullptr);
  // Stopping here leaves open_error_ at UVC_SUCCESS, so this failure shows only in find_error_ and
  // a null devh().
  if (find_error_ != UVC_SUCCESS) {
    dev_ = nullptr;
    return;
  }
  open_error_ = uvc_open(dev_, &devh_);
  if (open_error_ != UVC_SUCCESS) devh_ = nullptr;
}

Session::~Session() { close(); }

void Session::close() {
  if (devh_) uvc_close(devh_);
  if (dev_) uvc_unref_device(dev_);
  if (ctx_) uvc_exit(ctx_);
  // Nulling makes a second close, such as the destructor's, a no-op.
  devh_ = nullptr;
  dev_ = nullptr;
  ctx_ = nullptr;
}

void finishes_within(const char *what, std::chrono::milliseconds timeout, const std::function<void()> &work) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread worker([&] {
    work();
    // Setting done under the mutex keeps the wakeup from slipping between the waiter's check and
    // its sleep.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!done_cv.wait_for(lock, timeout, [&] { return done; })) {
    std::fprintf(stderr, "%s did not return within %lld ms\n", what, static_cast<long long>(timeout.count()));
    // Returning instead would leave the worker using this frame's destroyed locals.
    std::abort();
  }
  lock.unlock();
  worker.join();
}

testing::AssertionResult shows_bars(const std::uint8_t *rgb, int width, int height, int step) {
  // Within what JPEG's error and libuvc's conversion leave of each channel.
  const std::string problem = check_bars_rgb(rgb, width, height, static_cast<std::size_t>(step), 40);
  if (problem.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << problem;
}

std::vector<std::uint8_t> from_hex(const std::string &hex) {
  std::vector<std::uint8_t> out;
  // An odd last digit is dropped: "0e3" gives only 0x0e.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::uint8_t *data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: 0x1f gives '1', then 'f'.
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

}  // namespace tarqen_test
