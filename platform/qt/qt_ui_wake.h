// The one way work reaches the user-interface thread from another thread: a wake-up.
//
// CQtUiWake wakes the user-interface thread without allocating: an eventfd that a socket
// notifier on the user-interface thread watches. Wakes that come before the user-interface
// thread has run fold into one call of the handler, so whatever the handler picks up must be
// state that is kept whole (latest text per pane, a drawing handed over), not one item per wake.
//
// CQtUiQueue is the same wake over an ordered list, for work whose every step counts (a tray
// host must see an icon removed and added again as two changes, and every posted message must
// arrive once). The handler takes the list from the front, one item at a time.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class CQtUiWake {
 public:
  // Made on the user-interface thread, where `onWake` runs.
  explicit CQtUiWake(std::function<void()> onWake);
  ~CQtUiWake();
  CQtUiWake(const CQtUiWake&) = delete;
  CQtUiWake& operator=(const CQtUiWake&) = delete;

  // Any thread. Never waits and never allocates.
  void Wake();

 private:
  void Serve();

  int m_fd = -1;
  std::atomic<bool> m_woken{false};  // a wake is on its way: more need no system call
  std::function<void()> m_onWake;
  std::unique_ptr<QSocketNotifier> m_notifier;
  QObject m_context;  // lives on the user-interface thread; queued wakes go to it without an eventfd
};

class CQtUiQueue {
 public:
  using Work = std::function<void()>;

  // Made on the user-interface thread, where the work runs.
  CQtUiQueue();
  CQtUiQueue(const CQtUiQueue&) = delete;
  CQtUiQueue& operator=(const CQtUiQueue&) = delete;

  // Any thread: `work` runs on the user-interface thread after everything posted before it.
  // Work still waiting when the queue is destroyed never runs.
  void Post(Work work);

  // User-interface thread: runs what waits now, as a wake would.
  void RunWaiting();

 private:
  std::mutex m_mutex;  // guards m_waiting; never held while work runs
  std::deque<Work> m_waiting;
  CQtUiWake m_wake;  // last: gone before the list it serves
};
