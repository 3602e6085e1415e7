// What the Qt tests share: waiting for a condition that the event loop brings about, and the
// helper programs (a bus, an X server) that a test program starts for itself.
#pragma once

#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <csignal>
#include <functional>

// Runs the event loop until `done` holds, for at most `ms` milliseconds; whether it held.
inline bool ProcessUntil(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Starts `program`, which prints one line on its standard output once it is ready (a bus's
// address, a display's number), and ends with this program however this program ends. The
// line, or an empty one when none came.
inline QString StartReadyProcess(QProcess& process, const QString& program, const QStringList& args) {
  process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process.start(program, args);
  if (!process.waitForStarted(5000)) return {};
  QDeadlineTimer deadline(10000);
  while (!process.canReadLine() && process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
  }
  return QString::fromLocal8Bit(process.readLine()).trimmed();
}

inline void StopReadyProcess(QProcess& process) {
  process.terminate();
  if (!process.waitForFinished(5000)) process.kill();
  process.waitForFinished(5000);
}
