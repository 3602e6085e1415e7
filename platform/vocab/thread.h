// Worker threads started suspended, waited for with a bound.
//
// A thread cannot be ended from outside safely here, so there is no Terminate: workers end
// by their run flags. Wait() reports whether the worker has ended within the bound.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/vocab/types.h"

class CWinThread {
 public:
  using Proc = UINT (*)(void*);

  // Creates the thread suspended: `proc` does not run before Resume().
  // Returns null when no thread can be created.
  static std::unique_ptr<CWinThread> BeginSuspended(Proc proc, void* param);

  ~CWinThread();  // Joins the thread: by then it must have ended, or be about to.
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  void Resume();
  // Waits up to `ms` milliseconds for the procedure to return. True when it has.
  bool Wait(unsigned ms);
  bool HasEnded();
  UINT ExitCode();

 private:
  CWinThread() = default;
  void Run(Proc proc, void* param);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_resumed = false;
  bool m_ended = false;
  UINT m_exitCode = 0;
  std::thread m_thread;
};
