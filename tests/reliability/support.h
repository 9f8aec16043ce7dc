// Helpers of the reliability tests alone. What they share with the other tests is in tests/support.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's state is process-wide
// and never reset, so every test starts from a fresh process's caches.
#pragma once

#include "test_support.h"

namespace tarqen_test {

// Asks the worker to stop and waits, bounded, until it ended.
bool stop_and_wait();

}  // namespace tarqen_test
