// A worker's run flag: an atomic 0/1 value whose clearing also wakes every wait that watches it.
//
// Nothing on this platform can end a thread safely from outside, so a worker has to notice a
// stop request wherever it waits: in a pause (WaitCleared) and in a blocked transfer (poll on
// WakeFd). Clearing the flag is all StopThreads does to a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/vocab/types.h"

class CRunFlag {
 public:
  CRunFlag();
  ~CRunFlag();
  CRunFlag(const CRunFlag&) = delete;
  CRunFlag& operator=(const CRunFlag&) = delete;

  void Set();
  void Clear();
  BOOL Get() const { return m_value.load(std::memory_order_acquire); }
  explicit operator bool() const { return Get() == TRUE; }

  // Waits up to `ms` milliseconds; returns early (false) as soon as the flag is clear.
  // Returns true when the full time passed with the flag still set.
  bool WaitWhileSet(std::chrono::milliseconds ms) const;

  // A descriptor that becomes readable once the flag has been cleared, for poll().
  int WakeFd() const { return m_wakeFd; }

 private:
  std::atomic<BOOL> m_value{FALSE};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  int m_wakeFd = -1;
};
