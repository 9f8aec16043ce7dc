/*
 * Reads thread and descriptor counts from /proc/self and heap use from the allocator, so that a
 * test can compare the figures before and after a run. A directory that cannot be opened counts as
 * 0 entries, or gives an empty set of thread ids. The heap functions choose between malloc and the
 * sanitizer's allocator at compile time.
 */
#include "process_figures.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#ifdef TARQEN_SANITIZER_ALLOCATOR
// Part of every sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace tarqen_test {

namespace {

std::size_t entries_in(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent *e = readdir(d)) {
    // Leaves out "." and "..", which readdir lists too.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

std::size_t thread_count() { return entries_in("/proc/self/task"); }

ThreadIds thread_ids() {
  ThreadIds ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
  return ids;
}

ThreadIds threads_started_since(const ThreadIds &before) {
  ThreadIds started;
  for (pid_t id : thread_ids()) {
    if (before.count(id) == 0) started.insert(id);
  }
  return started;
}

namespace {
// Set during static initialisation, so threads that main starts later are not in it.
const std::size_t g_threads_at_start = thread_count();
}  // namespace

std::size_t threads_at_start() { return g_threads_at_start; }

// opendir holds one descriptor of its own while it counts.
std::size_t fd_count() { return entries_in("/proc/self/fd") - 1; }

std::size_t heap_in_use() {
#ifdef TARQEN_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Blocks that malloc maps separately appear only in hblkhd, so both figures are needed.
  return info.uordblks + info.hblkhd;
#endif
}

void limit_malloc_to_one_arena() {
#ifndef TARQEN_SANITIZER_ALLOCATOR
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace tarqen_test
