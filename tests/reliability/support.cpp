#include "support.h"

#include <malloc.h>

#include <atomic>

#include "tarqen_cam.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQEN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARQEN_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef TARQEN_SANITIZER_ALLOCATOR
// Part of every sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace tarqen_test {

bool stop_and_wait() {
  quorva_stopStreamming();
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

std::size_t heap_in_use() {
#ifdef TARQEN_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

void limit_malloc_to_one_arena() {
#ifndef TARQEN_SANITIZER_ALLOCATOR
  mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {
std::atomic<std::size_t> frames_seen{0};
}

void FrameCounter::callback(uvc_frame_t *, void *) { ++frames_seen; }
std::size_t FrameCounter::count() { return frames_seen.load(); }
bool FrameCounter::wait_for(std::size_t total, std::chrono::milliseconds timeout) {
  return wait_until([total] { return frames_seen.load() >= total; }, timeout);
}

}  // namespace tarqen_test
