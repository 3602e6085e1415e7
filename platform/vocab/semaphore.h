// A semaphore of count one, used as a lock with an unlimited wait.
#pragma once

#include <semaphore>

class CSemaphore {
 public:
  CSemaphore() : m_sem(1) {}
  void Lock() { m_sem.acquire(); }
  void Unlock() { m_sem.release(); }

 private:
  std::binary_semaphore m_sem;
};

// Holds a CSemaphore for one scope.
class CSingleLock {
 public:
  explicit CSingleLock(CSemaphore& s) : m_s(s) { m_s.Lock(); }
  ~CSingleLock() { m_s.Unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

 private:
  CSemaphore& m_s;
};
