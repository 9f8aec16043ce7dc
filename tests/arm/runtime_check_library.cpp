#include "runtime_check_library.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace runtime_check {
namespace {

int constructed = 0;

struct Constructed {
  Constructed() { constructed = 42; }
  // The program's exit handlers and static destructors have all run by the time a library's static
  // destructors run; the program marks each in the environment, which outlives them.
  ~Constructed() {
    for (const char *mark : {"RUNTIME_CHECK_ATEXIT_LAST", "RUNTIME_CHECK_ATEXIT_FIRST", "RUNTIME_CHECK_DESTRUCTOR"}) {
      if (!getenv(mark)) {
        std::fprintf(stderr, "runtime_check: %s did not run before the library's destructor\n", mark);
        _exit(1);
      }
    }
    std::printf("runtime_check: exit handlers, then static destructors, in order\n");
    std::fflush(stdout);
  }
} constructed_at_load;

thread_local int thread_value = 7;

}  // namespace

void throw_from_library(int code) { throw LibraryError("from the library " + std::to_string(code)); }

int call_through_library(int (*callback)(int), int value) {
  std::string held_across_the_throw(64, 'x');
  return callback(value) + static_cast<int>(held_across_the_throw.size());
}

int library_constructed() { return constructed; }

int &library_thread_value() { return thread_value; }

double scaled_power(double base, int exponent, double scale) { return __builtin_powi(base, exponent) * scale; }

}  // namespace runtime_check
