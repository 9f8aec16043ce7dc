// A mutex, its scoped lock and a condition variable that carry clang's thread-safety annotations,
// so that clang's -Wthread-safety checks at compile time that data marked TARQEN_GUARDED_BY(m) is
// only touched with m held, and that functions marked TARQEN_REQUIRES(m) are only called so.
// Other compilers see the same classes without the attributes. The library and the virtual camera
// both use it, each for its own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARQEN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARQEN_THREAD_ANNOTATION(x)
#endif

#define TARQEN_CAPABILITY(name) TARQEN_THREAD_ANNOTATION(capability(name))
#define TARQEN_SCOPED_CAPABILITY TARQEN_THREAD_ANNOTATION(scoped_lockable)
#define TARQEN_GUARDED_BY(m) TARQEN_THREAD_ANNOTATION(guarded_by(m))
#define TARQEN_REQUIRES(...) TARQEN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TARQEN_ACQUIRE(...) TARQEN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARQEN_RELEASE(...) TARQEN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARQEN_EXCLUDES(...) TARQEN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace tarqen_cam {

class TARQEN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() TARQEN_ACQUIRE() { mutex_.lock(); }
  void unlock() TARQEN_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class TARQEN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &mutex) TARQEN_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() TARQEN_RELEASE() {}
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

  // Lets go for a while inside the scope (around a callback that must run without the lock) and
  // takes it again; the analysis follows both.
  void unlock() TARQEN_RELEASE() { lock_.unlock(); }
  void lock() TARQEN_ACQUIRE() { lock_.lock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

// Waits release the lock and take it again before they return, so to the analysis the lock is held
// throughout. Callers loop on their condition themselves, where the analysis sees the lock held
// (a predicate lambda would be checked as a function of its own, without the lock).
class ConditionVariable {
 public:
  void notify_all() noexcept { cv_.notify_all(); }
  void wait(MutexLock &lock) { cv_.wait(lock.lock_); }
  // false once `deadline` has passed.
  bool wait_until(MutexLock &lock, std::chrono::steady_clock::time_point deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace tarqen_cam
