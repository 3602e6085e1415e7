// The session's claim on a session bus of the test program's own (the one tray_kind_bus_test's
// main starts): one holder of the name at a time, a later start that finds it held calls
// Activate on the holder, and the name is free again once the holder's connection goes.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <atomic>
#include <thread>

#include "platform/qt/qt_bus_single_instance.h"
#include "tests/qt/qt_test_support.h"

extern QString g_busAddress;

namespace {

const QString kId = QStringLiteral("org.example.Unique");

struct LaterStart {
  ClaimResult result = ClaimResult::Unavailable;
  bool answered = false;
};

// A later start in a process of its own: its own connection, and a thread of its own, since its
// call blocks while the holder answers from this thread's event loop.
LaterStart StartLater(const QString& connectionName, int timeoutMs) {
  LaterStart later;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    {
      CQtBusSingleInstance claim(QDBusConnection::connectToBus(g_busAddress, connectionName), kId);
      later.result = claim.Claim({});
      if (later.result == ClaimResult::Held) later.answered = claim.ActivateHolder(timeoutMs);
    }
    QDBusConnection::disconnectFromBus(connectionName);
    done = true;
  });
  ProcessUntil([&] { return done.load(); });
  thread.join();
  return later;
}

TEST(SingleInstanceOnTheBusTest, ALaterStartFindsTheNameHeldAndActivatesTheHolder) {
  EXPECT_EQ(CQtBusSingleInstance::ObjectPath(QStringLiteral("org.nimbrel.Monitor")),
            QStringLiteral("/org/nimbrel/Monitor"));
  int activations = 0;
  {
    CQtBusSingleInstance holder(QDBusConnection::connectToBus(g_busAddress, QStringLiteral("holder")), kId);
    ASSERT_EQ(holder.Claim([&] { ++activations; }), ClaimResult::Ours) << holder.Problem();
    for (int start = 1; start <= 2; ++start) {
      const LaterStart later = StartLater(QStringLiteral("later%1").arg(start), 1500);
      EXPECT_EQ(later.result, ClaimResult::Held);
      EXPECT_TRUE(later.answered);
      EXPECT_EQ(activations, start);
    }
  }
  // The holder's process ends: its connection goes, and with it the name.
  QDBusConnection::disconnectFromBus(QStringLiteral("holder"));
  CQtBusSingleInstance next(QDBusConnection::connectToBus(g_busAddress, QStringLiteral("next")), kId);
  EXPECT_EQ(next.Claim({}), ClaimResult::Ours) << next.Problem();
  QDBusConnection::disconnectFromBus(QStringLiteral("next"));
}

TEST(SingleInstanceOnTheBusTest, AHolderThatDoesNotAnswerIsStillTheSessionsMonitor) {
  // The name owned by a connection that exports nothing (an older program, or one that hangs).
  QDBusConnection squatter = QDBusConnection::connectToBus(g_busAddress, QStringLiteral("squatter"));
  ASSERT_TRUE(squatter.registerService(kId));
  const LaterStart later = StartLater(QStringLiteral("later3"), 300);
  EXPECT_EQ(later.result, ClaimResult::Held);
  EXPECT_FALSE(later.answered);
  QDBusConnection::disconnectFromBus(QStringLiteral("squatter"));
}

TEST(SingleInstanceOnTheBusTest, NoBusIsUnavailable) {
  CQtBusSingleInstance claim(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nobus")), kId);
  EXPECT_EQ(claim.Claim({}), ClaimResult::Unavailable);
  EXPECT_FALSE(claim.Problem().empty());
  QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}

}  // namespace
