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

  // Joins a thread that has ended. One that is still running is let go instead: no path of
  // the program may wait on a thread without a bound (a process being ended from a library's
  // exit() runs this from a static destructor), and the thread keeps only its own state alive.
  ~CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  void Resume();
  // Waits up to `ms` milliseconds for the procedure to return. True when it has.
  bool Wait(unsigned ms);
  bool HasEnded();
  UINT ExitCode();

 private:
  // What the thread and its owner share; the thread holds it too, so it outlives an owner
  // that let the thread go.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool resumed = false;
    bool skip = false;  // ended before it was resumed: the procedure does not run
    bool ended = false;
    UINT exitCode = 0;
  };

  CWinThread() = default;
  static void Run(const std::shared_ptr<State>& state, Proc proc, void* param);

  std::shared_ptr<State> m_state = std::make_shared<State>();
  std::thread m_thread;
};
