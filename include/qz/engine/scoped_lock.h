#pragma once

#include <mutex>

/// A mutex for applications, to be held through a `QZ::ScopedLock`.
class ZRTMutex {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

namespace QZ {

/// Holds a mutex for as long as it lives.
class ScopedLock {
 public:
  explicit ScopedLock(ZRTMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  ~ScopedLock() { mutex_.Unlock(); }

 private:
  ZRTMutex& mutex_;
};

}  // namespace QZ
