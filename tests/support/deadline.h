// The one bound of every wait, and a bounded poll for states that announce themselves with no
// event. Every wait of every test area is bounded by kDeadline.
#pragma once

#include <chrono>
#include <thread>

namespace tarqen_test {

using namespace std::chrono_literals;

// The one bound of every wait. Generous: sanitizer builds on a loaded two-core machine are many times
// slower than a plain one, and a demo started as a child process there takes seconds to stream.
constexpr std::chrono::milliseconds kDeadline = 60s;

// Polls `done` every few milliseconds until it holds or `timeout` passes; true when it held. For
// states that announce themselves with no event.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace tarqen_test
