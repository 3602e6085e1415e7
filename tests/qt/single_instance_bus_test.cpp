// The session's claim on a session bus of the test program's own (the one tray_kind_bus_test's
// main starts): one holder of the name at a time, a later start that finds it held calls
// Activate on the holder, and the name is free again once the holder's connection goes; on a
// bus of the test's own that is killed and started again at the same address, the holder holds
// the name again; and a later start's Activate brings the monitor's window out of the tray.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor_dialog.h"
#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_owned_file.h"
#include "platform/qt/qt_bus_single_instance.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_tray_service.h"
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
LaterStart StartLater(const QString& connectionName, int timeoutMs, const QString& address = g_busAddress,
                      const LaunchActivation& launch = {}) {
  LaterStart later;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    {
      CQtBusSingleInstance claim(QDBusConnection::connectToBus(address, connectionName), kId);
      later.result = claim.Claim({});
      if (later.result == ClaimResult::Held) later.answered = claim.ActivateHolder(timeoutMs, launch);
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
  std::vector<LaunchActivation> activations;
  {
    CQtBusSingleInstance holder(QDBusConnection::connectToBus(g_busAddress, QStringLiteral("holder")), kId);
    ASSERT_EQ(holder.Claim([&](const LaunchActivation& launch) { activations.push_back(launch); }), ClaimResult::Ours)
        << holder.Problem();
    // Each start's launch arrives with its Activate: an X11 startup id, a Wayland token, none.
    const LaunchActivation launches[] = {{"nimbrel-1_TIME1234", ""}, {"", "token-2"}, {}};
    for (std::size_t start = 0; start < std::size(launches); ++start) {
      const LaterStart later = StartLater(QStringLiteral("later%1").arg(start), 1500, g_busAddress, launches[start]);
      EXPECT_EQ(later.result, ClaimResult::Held);
      EXPECT_TRUE(later.answered);
      ASSERT_EQ(activations.size(), start + 1);
      EXPECT_EQ(activations.back().startupId, launches[start].startupId);
      EXPECT_EQ(activations.back().activationToken, launches[start].activationToken);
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

// A dbus-daemon at an address of the test's choosing, which can be killed and started again there.
class CBusAt {
 public:
  explicit CBusAt(QString address) : m_address(std::move(address)) {
    m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  }
  ~CBusAt() { Kill(); }
  CBusAt(const CBusAt&) = delete;
  CBusAt& operator=(const CBusAt&) = delete;

  bool Start() {
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + m_address,
                    QStringLiteral("--print-address=1")});
    return m_daemon.waitForStarted(5000) && m_daemon.waitForReadyRead(5000);
  }
  void Kill() {
    if (m_daemon.state() == QProcess::NotRunning) return;
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
  }
  const QString& Address() const { return m_address; }

 private:
  QString m_address;
  QProcess m_daemon;
};

// The claim a start without a bus makes, as the holder takes it while its bus is away.
class CCountedFallback final : public ISingleInstance {
 public:
  explicit CCountedFallback(int& held) : m_held(held) {}
  ~CCountedFallback() override {
    if (m_ours) --m_held;
  }
  CCountedFallback(const CCountedFallback&) = delete;
  CCountedFallback& operator=(const CCountedFallback&) = delete;
  ClaimResult Claim(ActivateHandler) override {
    m_ours = true;
    ++m_held;
    return ClaimResult::Ours;
  }
  bool ActivateHolder(int, const LaunchActivation&) override { return false; }
  std::string Problem() const override { return {}; }

 private:
  int& m_held;
  bool m_ours = false;
};

bool NameHeldOn(const QString& address) {
  const QString probe = QStringLiteral("probe");
  bool held = false;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(address, probe);
    held = bus.isConnected() && bus.interface()->isServiceRegistered(kId).value();
  }
  QDBusConnection::disconnectFromBus(probe);
  return held;
}

TEST(SingleInstanceOnTheBusTest, TheClaimIsMadeAgainOnABusStartedAgainAtItsAddress) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  CBusAt bus(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus")));
  ASSERT_TRUE(bus.Start());
  int activations = 0;
  int heldWithoutBus = 0;
  {
    CQtBusSingleInstance holder(
        QDBusConnection::connectToBus(bus.Address(), QStringLiteral("restarted")), kId,
        [&](const QString& name) { return QDBusConnection::connectToBus(bus.Address(), name); },
        [&] { return std::make_unique<CCountedFallback>(heldWithoutBus); });
    ASSERT_EQ(holder.Claim([&](const LaunchActivation&) { ++activations; }), ClaimResult::Ours) << holder.Problem();
    EXPECT_EQ(heldWithoutBus, 0) << "the lock is taken only while the bus is away";
    bus.Kill();
    EXPECT_TRUE(ProcessUntil([&] { return heldWithoutBus == 1; })) << "the bus's end went unnoticed";
    // Tried while the bus is away: nothing is held twice, and nothing is lost.
    QDeadlineTimer away(3 * CQtBusSingleInstance::kRetryMs);
    EXPECT_TRUE(ProcessUntil([&] { return away.hasExpired(); }));
    EXPECT_FALSE(holder.Connected());
    EXPECT_EQ(heldWithoutBus, 1);
    ASSERT_TRUE(bus.Start());
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(ProcessUntil([&] { return NameHeldOn(bus.Address()); })) << "the name was not held again";
    std::printf("  the name held again %lld ms after the bus came back\n", static_cast<long long>(since.elapsed()));
    EXPECT_LT(since.elapsed(), 2000);
    EXPECT_EQ(heldWithoutBus, 0) << "the lock was kept with the bus back";
    const LaterStart later = StartLater(QStringLiteral("afterRestart"), 1500, bus.Address());
    EXPECT_EQ(later.result, ClaimResult::Held);
    EXPECT_TRUE(later.answered);
    EXPECT_EQ(activations, 1);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("restarted"));
}

// A monitor that started while the holder's bus was away and took the name keeps it; the holder
// waits in the bus's queue for the name and takes it when that one ends.
TEST(SingleInstanceOnTheBusTest, AMonitorThatTookTheNameMeanwhileKeepsItAndTheHolderComesNext) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  CBusAt bus(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus")));
  ASSERT_TRUE(bus.Start());
  bool mayReconnect = false;
  CQtBusSingleInstance holder(QDBusConnection::connectToBus(bus.Address(), QStringLiteral("first")), kId,
                              [&](const QString& name) {
                                return QDBusConnection::connectToBus(
                                    mayReconnect ? bus.Address() : QStringLiteral("unix:path=/nonexistent/bus"), name);
                              });
  ASSERT_EQ(holder.Claim({}), ClaimResult::Ours) << holder.Problem();
  bus.Kill();
  ASSERT_TRUE(ProcessUntil([&] { return !holder.Connected(); }));
  ASSERT_TRUE(bus.Start());
  {
    CQtBusSingleInstance meanwhile(QDBusConnection::connectToBus(bus.Address(), QStringLiteral("meanwhile")), kId);
    ASSERT_EQ(meanwhile.Claim({}), ClaimResult::Ours) << meanwhile.Problem();
    mayReconnect = true;
    ASSERT_TRUE(ProcessUntil([&] { return holder.Connected(); }));
    QDBusConnection probe = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("owner"));
    EXPECT_EQ(probe.interface()->serviceOwner(kId).value(), QDBusConnection(QStringLiteral("meanwhile")).baseService());
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("meanwhile"));
  EXPECT_TRUE(ProcessUntil([&] { return NameHeldOn(bus.Address()); })) << "the holder did not come next";
  QDBusConnection::disconnectFromBus(QStringLiteral("owner"));
  QDBusConnection::disconnectFromBus(QStringLiteral("first"));
}

// The second start's way back from the tray, as the program wires it: the monitor's window in
// the tray, a later start's Activate, and the window shown, normal, its icon gone.
TEST(SingleInstanceOnTheBusTest, ALaterStartBringsTheMonitorWindowBackFromTheTray) {
  CQtDialogHost host(QtDialogIds{IDC_READINGS, WM_TRAYNOTIFY}, ProgramIconFolder());
  CQtTrayService tray(
      ProgramIconFolder(), [] { return true; }, TrayKind::XEmbed);
  tray.RegisterWindow(host.GetSafeHwnd());
  FakeClock clock;
  FakeDevice device{clock};
  FakeOwnedFile statusFile;
  CNIMBREL_USB_RS485Dlg dlg({.host = host,
                             .device = device,
                             .clock = clock,
                             .tray = tray,
                             .resources = ProgramResources(),
                             .statusFile = statusFile});
  host.show();  // before the dialog is its events: no workers start
  host.SetEvents(&dlg);
  {
    CQtBusSingleInstance monitor(QDBusConnection::connectToBus(g_busAddress, QStringLiteral("monitor")), kId);
    ASSERT_EQ(monitor.Claim([&](const LaunchActivation& launch) { host.ComeForward(launch); }), ClaimResult::Ours);
    dlg.OnSysCommand(SC_MINIMIZE, 0);
    ASSERT_TRUE(ProcessUntil([&] { return tray.ShownCount() == 1; }));
    ASSERT_FALSE(host.isVisible()) << "the window is not in the tray";

    const LaterStart later = StartLater(QStringLiteral("second"), 1500);
    EXPECT_EQ(later.result, ClaimResult::Held);
    EXPECT_TRUE(later.answered);
    EXPECT_TRUE(ProcessUntil([&] { return host.isVisible() && !host.isMinimized() && tray.ShownCount() == 0; }))
        << "shown: " << host.isVisible() << ", minimised: " << host.isMinimized() << ", icons: " << tray.ShownCount();
    EXPECT_EQ(dlg.m_pNotifyIcon, nullptr);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("monitor"));
  host.SetEvents(nullptr);
}

TEST(SingleInstanceOnTheBusTest, NoBusIsUnavailable) {
  CQtBusSingleInstance claim(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nobus")), kId);
  EXPECT_EQ(claim.Claim({}), ClaimResult::Unavailable);
  EXPECT_FALSE(claim.Problem().empty());
  QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}

}  // namespace
