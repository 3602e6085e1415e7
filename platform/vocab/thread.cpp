/*
 * Runs a procedure on a std::thread that first blocks until it is resumed; owner and thread
 * communicate only through the shared State. Its flags change under its mutex, and one condition
 * variable signals both the start and the end.
 */
#include "platform/vocab/thread.h"

#include <chrono>
#include <system_error>

std::unique_ptr<CWinThread> CWinThread::BeginSuspended(Proc proc, void* param) {
  std::unique_ptr<CWinThread> t(new CWinThread());  // private constructor: make_unique can't reach it
  try {
    // The thread receives its own copy of the shared pointer, which keeps State alive after a
    // detach.
    t->m_thread = std::thread(&CWinThread::Run, t->m_state, proc, param);
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

CWinThread::~CWinThread() {
  {
    // A thread never resumed returns without running its procedure, whose parameter may be
    // going away with its owner.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->resumed) m_state->skip = true;
    m_state->resumed = true;
  }
  m_state->cv.notify_all();
  if (!m_thread.joinable()) return;
  if (HasEnded()) {
    // Brief, since ended is set as almost the last thing Run does.
    m_thread.join();
  } else {
    m_thread.detach();
  }
}

void CWinThread::Run(const std::shared_ptr<State>& state, Proc proc, void* param) {
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->cv.wait(lock, [&] { return state->resumed; });
  }
  // Reading skip unlocked is sound: it changes only before resumed first becomes true, which the
  // wait has seen.
  UINT code = proc != nullptr && !state->skip ? proc(param) : 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->exitCode = code;
    state->ended = true;
  }
  state->cv.notify_all();
}

void CWinThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->resumed = true;
  }
  m_state->cv.notify_all();
}

bool CWinThread::Wait(unsigned ms) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  // The predicate ignores the wakeup meant for Resume and returns at once if the thread has
  // already ended.
  return m_state->cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_state->ended; });
}

bool CWinThread::HasEnded() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->ended;
}

UINT CWinThread::ExitCode() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->exitCode;
}
