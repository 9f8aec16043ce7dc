// What a program for 32-bit ARM needs of the start-up objects, libgcc's helpers and the C runtime
// that its link adds (cmake/armv6-start-files in the armhf build), checked by running it: static
// constructors, floating point through libgcc in the build's calling convention, 64-bit integer
// helpers, C++ exceptions unwinding through the program and a shared library, thread-local storage
// in both, exception_ptr across threads, atexit and static destructors in order (the library's
// destructor checks the last two). Ends with status 0 only when everything holds.
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "runtime_check_library.h"

namespace {

int failures = 0;

void check(bool ok, const std::string &what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fabs(b); }

int program_constructed = 0;
struct ProgramStatic {
  ProgramStatic() { program_constructed = runtime_check::library_constructed() + 1; }
  ~ProgramStatic() { setenv("RUNTIME_CHECK_DESTRUCTOR", "1", 1); }
} program_static;

void first_registered() {
  // Registered first, so it runs after the other.
  if (getenv("RUNTIME_CHECK_ATEXIT_LAST")) setenv("RUNTIME_CHECK_ATEXIT_FIRST", "1", 1);
}
void last_registered() { setenv("RUNTIME_CHECK_ATEXIT_LAST", "1", 1); }

// volatile keeps the compiler from folding what libgcc must compute.
volatile double base = 1.5;
volatile int exponent = 5;
volatile float base_f = 2.5f;
volatile std::int64_t big = -1234567890123LL;
volatile std::uint64_t big_unsigned = 18000000000000000000ULL;
volatile std::int64_t divisor = 7;

void floating_point() {
  check(near(__builtin_powi(base, exponent), 7.59375), "__powidf2: 1.5^5");
  check(near(__builtin_powif(base_f, exponent), 97.65625), "__powisf2: 2.5^5");
  check(near(runtime_check::scaled_power(base, exponent, 2.0), 15.1875), "a double through the library");

  // libstdc++'s complex arithmetic is the compiler's: division calls __divdc3 and __divsc3.
  std::complex<double> quotient = std::complex<double>(base, 2.0) / std::complex<double>(3.0, -base);
  check(near(quotient.real(), 1.5 / 11.25) && near(quotient.imag(), 8.25 / 11.25), "__divdc3");
  std::complex<float> quotient_f = std::complex<float>(base_f, 1.0f) / std::complex<float>(1.0f, -1.0f);
  check(std::fabs(quotient_f.real() - 0.75f) < 1e-6f && std::fabs(quotient_f.imag() - 1.75f) < 1e-6f, "__divsc3");
  // Infinite factors make the inline product NaN, and the compiler then asks __muldc3, which
  // recovers the infinity.
  volatile double infinity = INFINITY;
  std::complex<double> product = std::complex<double>(infinity, infinity) * std::complex<double>(1.0, 0.0);
  check(std::isinf(product.real()) || std::isinf(product.imag()), "__muldc3: an infinite product stays infinite");
}

void integers() {
  check(static_cast<double>(big) == -1234567890123.0, "__aeabi_l2d: int64 to double");
  check(static_cast<float>(big_unsigned) == 18000000000000000000.0f, "__aeabi_ul2f: uint64 to float");
  check(static_cast<std::int64_t>(static_cast<double>(big) * 2.0) == -2469135780246LL, "__aeabi_d2lz");
  check(big / divisor == -176366841446LL && big % divisor == -1, "__aeabi_ldivmod");
  check(big_unsigned / static_cast<std::uint64_t>(divisor) == 2571428571428571428ULL, "__aeabi_uldivmod");
}

int throws_in_program(int value) {
  if (value > 0) throw std::runtime_error("from the program " + std::to_string(value));
  return value;
}

void exceptions() {
  try {
    runtime_check::throw_from_library(3);
    check(false, "an exception thrown in the library");
  } catch (const std::runtime_error &error) {
    check(std::string(error.what()) == "from the library 3", "an exception thrown in the library, caught by base");
  }
  try {
    runtime_check::call_through_library(throws_in_program, 5);
    check(false, "an exception through the library's frames");
  } catch (const std::runtime_error &error) {
    check(std::string(error.what()) == "from the program 5", "an exception through the library's frames");
  }
  check(runtime_check::call_through_library(throws_in_program, -1) == 63, "no exception: the call returns");

  std::exception_ptr carried;
  std::thread([&] {
    try {
      runtime_check::throw_from_library(9);
    } catch (...) {
      carried = std::current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(carried);
  } catch (const runtime_check::LibraryError &error) {
    check(std::string(error.what()) == "from the library 9", "an exception carried from another thread");
  }
}

thread_local int program_thread_value = 11;
std::atomic<int> destroyed{0};
struct CountsItsEnd {
  ~CountsItsEnd() { ++destroyed; }
};
thread_local CountsItsEnd counted;

void thread_local_storage() {
  constexpr int kThreads = 4;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      (void)&counted;
      if (program_thread_value != 11 || runtime_check::library_thread_value() != 7) ++wrong;
      program_thread_value = 100 + i;
      runtime_check::library_thread_value() = 200 + i;
      ++started;
      while (started.load() < kThreads) std::this_thread::yield();
      if (program_thread_value != 100 + i || runtime_check::library_thread_value() != 200 + i) ++wrong;
    });
  }
  for (auto &thread : threads) thread.join();
  check(wrong.load() == 0, "thread_local in the program and in the library: a copy per thread");
  check(program_thread_value == 11 && runtime_check::library_thread_value() == 7, "the main thread's copies");
  check(destroyed.load() == kThreads, "thread_local destructors ran as each thread ended");
}

}  // namespace

int main() {
  check(runtime_check::library_constructed() == 42 && program_constructed == 43,
        "static constructors: the library's, then the program's");
  floating_point();
  integers();
  exceptions();
  thread_local_storage();
  check(atexit(first_registered) == 0 && atexit(last_registered) == 0, "atexit");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
