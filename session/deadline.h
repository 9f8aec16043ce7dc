// Deadlines as the programs count them: on the steady clock, from a number of seconds a user gave.
#pragma once

#include <chrono>

namespace tarqen_session {

using Clock = std::chrono::steady_clock;

// Now plus `seconds`; a span the clock cannot count (hundreds of years, infinity) is no deadline
// at all: Clock::time_point::max().
Clock::time_point deadline_after(double seconds);

}  // namespace tarqen_session
