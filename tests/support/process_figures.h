// What the process holds (threads, descriptors, heap), for the tests that check that a run of
// connections gives back what it took, and whether a sanitizer's allocator serves the heap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQEN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARQEN_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace tarqen_test {

// True in the sanitizer builds, whose allocator serves every malloc in place of the C library's.
#ifdef TARQEN_SANITIZER_ALLOCATOR
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

// What the process holds right now: kernel threads (/proc/self/task) and open descriptors
// (/proc/self/fd, the directory's own descriptor not counted).
std::size_t thread_count();
std::size_t fd_count();

// Heap bytes in use (the sanitizer allocator's count in sanitizer builds, malloc's otherwise).
std::size_t heap_in_use();
// malloc's figures cover its main arena only; call this while the process has one thread, so that
// every later thread allocates there too and heap_in_use() sees all of it. Nothing in sanitizer
// builds, whose allocator counts every thread.
void limit_malloc_to_one_arena();

// The process's threads by kernel thread id. Comparing sets holds where counts mislead: a thread
// that has just been joined can still be listed for a moment (the join returns once it finished,
// before the kernel drops it), and an emulator or a sanitizer runtime runs threads of its own.
using ThreadIds = std::set<pid_t>;
ThreadIds thread_ids();
// The threads listed now that `before` did not list: those started since and still there.
ThreadIds threads_started_since(const ThreadIds &before);
// The number of threads the process had before main ran: the main thread, plus any that qemu-user
// or a sanitizer runtime started for itself.
std::size_t threads_at_start();

}  // namespace tarqen_test
