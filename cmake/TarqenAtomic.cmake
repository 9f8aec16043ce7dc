# Sets TARQEN_ATOMIC_LIBRARY to what a target using 64-bit std::atomic must link: nothing where the
# compiler makes those operations inline, `atomic` where it calls into libatomic instead (ARMv6 has
# no 64-bit exclusive load and store, so GCC emits __atomic_load_8 and friends there). Included once;
# the result is in the cache, so that every directory that includes this sees it.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

set(_tarqen_atomic_probe [[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> value{0};
int main() { return static_cast<int>(value.fetch_add(1) + value.exchange(2) + value.load()); }
]])
check_cxx_source_compiles("${_tarqen_atomic_probe}" TARQEN_ATOMIC64_INLINE)
if(TARQEN_ATOMIC64_INLINE)
  set(TARQEN_ATOMIC_LIBRARY "" CACHE INTERNAL "What 64-bit std::atomic links")
else()
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_tarqen_atomic_probe}" TARQEN_ATOMIC64_WITH_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT TARQEN_ATOMIC64_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit std::atomic links neither inline nor with libatomic")
  endif()
  set(TARQEN_ATOMIC_LIBRARY atomic CACHE INTERNAL "What 64-bit std::atomic links")
endif()
unset(_tarqen_atomic_probe)
