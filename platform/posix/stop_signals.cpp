#include "platform/posix/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The handler may only do what is safe in a signal handler: one write to a non-blocking pipe.
// A full pipe already says that a stop is pending.
std::atomic<int> g_writeFd{-1};

void OnStopSignal(int) {
  const int saved = errno;
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

CStopSignals::CStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_read.Reset(fds[0]);
  m_write.Reset(fds[1]);
  g_writeFd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &m_previous[i]);
}

CStopSignals::~CStopSignals() {
  if (m_write.Get() < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &m_previous[i], nullptr);
  g_writeFd.store(-1);
}

bool CStopSignals::Take() {
  bool stop = false;
  char buf[16];
  while (m_read.Get() >= 0 && read(m_read.Get(), buf, sizeof buf) > 0) stop = true;
  return stop;
}
