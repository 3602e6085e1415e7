// Wakes the user-interface thread from the polling worker without allocating: an eventfd that
// a socket notifier on the user-interface thread watches. Wakes that come before the
// user-interface thread has run fold into one call of the handler, so whatever the handler
// picks up must be state that is kept whole (latest text per pane, a repaint due), not a queue.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <functional>
#include <memory>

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
