// The shared library half of runtime_check: what the program reaches across a library boundary.
#pragma once

#include <stdexcept>

namespace runtime_check {

struct LibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws LibraryError from inside the library.
[[noreturn]] void throw_from_library(int code);
// Calls `callback` from inside the library; whatever it throws passes through the library's frames.
int call_through_library(int (*callback)(int), int value);
// Set by the library's static constructor before the program's main starts.
int library_constructed();
// The calling thread's copy of a thread_local in the library (global dynamic TLS).
int &library_thread_value();
// Double arithmetic done in the library, so that values cross the boundary in VFP registers.
double scaled_power(double base, int exponent, double scale);

}  // namespace runtime_check
