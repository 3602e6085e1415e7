#include "platform/qt/qt_ui_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

CQtUiWake::CQtUiWake(std::function<void()> onWake)
    : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_onWake(std::move(onWake)) {
  if (m_fd < 0) return;
  m_notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(m_fd), QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, &m_context, [this] { Serve(); });
}

void CQtUiWake::Serve() {
  std::uint64_t count = 0;
  // Reading resets the counter: every wake so far is served by this one call.
  while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Cleared after the read and before the handler looks: a wake from now on writes again,
  // and one that came before is served by the handler below.
  m_woken.store(false);
  if (m_onWake) m_onWake();
}

CQtUiWake::~CQtUiWake() {
  m_notifier.reset();  // before its descriptor goes
  if (m_fd >= 0) ::close(m_fd);
}

void CQtUiWake::Wake() {
  if (m_fd < 0) {
    // No eventfd to be had: a queued call does the same, at the price of an allocation.
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
          if (m_onWake) m_onWake();
        },
        Qt::QueuedConnection);
    return;
  }
  if (m_woken.exchange(true)) return;
  const std::uint64_t one = 1;
  // Fails only when the counter is about to overflow, and then a wake is pending anyway.
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

CQtUiQueue::CQtUiQueue() : m_wake([this] { RunWaiting(); }) {}

void CQtUiQueue::Post(Work work) {
  {
    std::lock_guard lock(m_mutex);
    m_waiting.push_back(std::move(work));
  }
  m_wake.Wake();
}

void CQtUiQueue::RunWaiting() {
  for (;;) {
    Work next;
    {
      std::lock_guard lock(m_mutex);
      if (m_waiting.empty()) return;
      next = std::move(m_waiting.front());
      m_waiting.pop_front();
      // Work may open a window of its own and run an event loop inside this call; another wake
      // lets that loop go on with the rest, in order, as it would with any other event.
      if (!m_waiting.empty()) m_wake.Wake();
    }
    // Run unlocked: work may post more, which goes behind what already waits.
    next();
  }
}
