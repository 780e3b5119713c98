// Mutex and MutexLock: std::mutex and its scoped lock, annotated for clang's
// thread-safety analysis (-Wthread-safety, on in clang builds), so that the
// locking rules written into a class ("this member is guarded by that mutex",
// "call this with the mutex held") are checked by the compiler instead of
// being promises in comments.
//
// A condition variable waits on MutexLock::native(); its predicate tells the
// analysis that the mutex is held there with AssertHeld().
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BRINDLE_TSA(x) __attribute__((x))
#else
#define BRINDLE_TSA(x)
#endif

#define CAPABILITY(x) BRINDLE_TSA(capability(x))
#define SCOPED_CAPABILITY BRINDLE_TSA(scoped_lockable)
#define GUARDED_BY(x) BRINDLE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BRINDLE_TSA(pt_guarded_by(x))
#define REQUIRES(...) BRINDLE_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BRINDLE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRINDLE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRINDLE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRINDLE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BRINDLE_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) BRINDLE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRINDLE_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS BRINDLE_TSA(no_thread_safety_analysis)

namespace brindle {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the mutex is held here (a condition variable's
  // predicate runs with it held).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For the stretches that run without the lock.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  // What a std::condition_variable waits on.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A reader/writer lock with the same annotations.
class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace brindle
