// Clang's thread-safety annotations, and a mutex and a scoped lock that carry them.
//
// Under clang with -Wthread-safety (the `thread-safety` preset) the compiler checks that each
// field marked RVQ8_GUARDED_BY(m) is touched only with `m` held, and that each function marked
// RVQ8_REQUIRES(m) is called with it held. Other compilers see empty macros, and Mutex and
// MutexLock are a std::mutex and a lock guard. std::mutex itself carries no annotation in
// libstdc++, so a field is annotated only where its lock is a platform::Mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define RVQ8_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RVQ8_THREAD_ANNOTATION(x)
#endif

#define RVQ8_CAPABILITY(name) RVQ8_THREAD_ANNOTATION(capability(name))
#define RVQ8_SCOPED_CAPABILITY RVQ8_THREAD_ANNOTATION(scoped_lockable)
#define RVQ8_GUARDED_BY(lock) RVQ8_THREAD_ANNOTATION(guarded_by(lock))
#define RVQ8_REQUIRES(...) RVQ8_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RVQ8_ACQUIRE(...) RVQ8_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RVQ8_RELEASE(...) RVQ8_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace platform {

class RVQ8_CAPABILITY("mutex") Mutex {
 public:
  void lock() RVQ8_ACQUIRE() { mutex_.lock(); }
  void unlock() RVQ8_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class RVQ8_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) RVQ8_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RVQ8_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace platform
