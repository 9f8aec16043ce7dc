// Helpers of the reliability tests alone: a bounded stop, heap figures and a frame counter that
// keeps nothing per frame. What they share with the library's tests is in tests/support.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's state is process-wide
// and never reset, so every test starts from a fresh process's caches.
#pragma once

#include <chrono>
#include <cstddef>

#include <libuvc/libuvc.h>

#include "test_support.h"

namespace tarqen_test {

// Asks the worker to stop and waits, bounded, until it ended.
bool stop_and_wait();

// Heap bytes in use (the sanitizer allocator's count in sanitizer builds, malloc's otherwise).
std::size_t heap_in_use();
// malloc's figures cover its main arena only; call this while the process has one thread, so that
// every later thread allocates there too and heap_in_use() sees all of it. Nothing in sanitizer
// builds, whose allocator counts every thread.
void limit_malloc_to_one_arena();

// Frames delivered to the library's frame callback.
class FrameCounter {
 public:
  static void callback(uvc_frame_t *frame, void *user);
  static std::size_t count();
  static bool wait_for(std::size_t total, std::chrono::milliseconds timeout = kDeadline);
};

}  // namespace tarqen_test
