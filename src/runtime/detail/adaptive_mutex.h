#pragma once

#include <pthread.h>

#include <mutex>

namespace tarnwick::runtime::detail {

#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)

// A mutex that spins briefly before it sleeps. For critical sections of a few dozen
// instructions taken by many threads at once: a plain mutex puts a contending thread to sleep
// at once and makes the owner pay a wake-up system call, although the owner was about to leave.
class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

#else

using AdaptiveMutex = std::mutex;

#endif

}  // namespace tarnwick::runtime::detail
