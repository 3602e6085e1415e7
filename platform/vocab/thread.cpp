#include "platform/vocab/thread.h"

#include <chrono>
#include <system_error>

std::unique_ptr<CWinThread> CWinThread::BeginSuspended(Proc proc, void* param) {
  std::unique_ptr<CWinThread> t(new CWinThread());  // private constructor: make_unique can't reach it
  try {
    t->m_thread = std::thread(&CWinThread::Run, t.get(), proc, param);
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

CWinThread::~CWinThread() {
  Resume();  // a thread never resumed must still be able to return
  if (m_thread.joinable()) m_thread.join();
}

void CWinThread::Run(Proc proc, void* param) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_resumed; });
  }
  UINT code = proc != nullptr ? proc(param) : 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exitCode = code;
    m_ended = true;
  }
  m_cv.notify_all();
}

void CWinThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resumed = true;
  }
  m_cv.notify_all();
}

bool CWinThread::Wait(unsigned ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_ended; });
}

bool CWinThread::HasEnded() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

UINT CWinThread::ExitCode() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_exitCode;
}
