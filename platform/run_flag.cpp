/*
 * Keeps a flag whose clearing wakes waiters through a condition variable and an eventfd. Set and
 * Clear change value and descriptor under one mutex, so racing calls cannot interleave the two.
 */
#include "platform/run_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CRunFlag::CRunFlag() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CRunFlag::~CRunFlag() {
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void CRunFlag::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_value.store(TRUE, std::memory_order_release);
  if (m_wakeFd >= 0) {
    std::uint64_t drained = 0;
    // The first read zeroes the counter; the next fails at once, being non-blocking, and ends the
    // loop.
    while (read(m_wakeFd, &drained, sizeof drained) > 0) {
    }
  }
}

void CRunFlag::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value.store(FALSE, std::memory_order_release);
    if (m_wakeFd >= 0) {
      std::uint64_t one = 1;
      // A full counter already means "readable", which is all the waiters need.
      (void)!write(m_wakeFd, &one, sizeof one);
    }
  }
  m_cv.notify_all();
}

bool CRunFlag::WaitWhileSet(std::chrono::milliseconds ms) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // True means still set after ms; clearing ends the wait early with false.
  return !m_cv.wait_for(lock, ms, [this] { return m_value.load(std::memory_order_acquire) != TRUE; });
}
