// The kind of tray as the program reads it from a session bus: a bus of this test program's own
// (a dbus-daemon it starts and ends), on which the test plays the StatusNotifierWatcher.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <memory>

#include "platform/qt/qt_tray_service.h"
#include "platform/tray_kind.h"
#include "tests/qt/bus_test_support.h"
#include "tests/qt/qt_test_support.h"

// The address of the bus main() starts, for the tests that make connections of their own (here
// and in single_instance_bus_test.cpp).
extern QString g_busAddress;
QString g_busAddress;

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Answers the one question the program asks the watcher: whether a host is registered.
class CFakeWatcher final : public QDBusVirtualObject {
 public:
  explicit CFakeWatcher(bool hostRegistered) : m_hostRegistered(hostRegistered) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QStringLiteral("org.freedesktop.DBus.Properties") ||
        message.member() != QStringLiteral("Get") ||
        message.arguments().value(1).toString() != QStringLiteral("IsStatusNotifierHostRegistered"))
      return false;
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(m_hostRegistered))));
    return true;
  }

 private:
  bool m_hostRegistered;
};

// A watcher on a connection of its own.
class CWatcherOnTheBus final : public COnTheBus<CFakeWatcher> {
 public:
  CWatcherOnTheBus(const QString& connectionName, bool hostRegistered)
      : COnTheBus(g_busAddress, connectionName, std::make_unique<CFakeWatcher>(hostRegistered),
                  [](QDBusConnection& bus, CFakeWatcher& watcher) {
                    return bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher) &&
                           bus.registerService(kWatcher);
                  }) {}
};

// Qt shows its icons through a StatusNotifierItem host only when one has registered with the
// watcher; a watcher alone (its panel still starting, or gone with the watcher left behind) means
// the XEmbed tray, and so the XEmbed gestures.
TEST(TrayKindOnTheBusTest, AStatusNotifierTrayNeedsARegisteredHost) {
  ASSERT_FALSE(g_busAddress.isEmpty());
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  EXPECT_EQ(CQtTrayService::DetectTrayKind(), TrayKind::XEmbed) << "no watcher";
  const struct {
    bool hostRegistered;
    TrayKind kind;
  } rows[] = {{false, TrayKind::XEmbed}, {true, TrayKind::StatusNotifier}};
  int n = 0;
  for (const auto& row : rows) {
    CWatcherOnTheBus watcher(QStringLiteral("watcher%1").arg(++n), row.hostRegistered);
    ASSERT_TRUE(watcher.registered);
    EXPECT_EQ(CQtTrayService::DetectTrayKind(), row.kind) << "host registered: " << row.hostRegistered;
  }
}

// On a StatusNotifierItem tray the service learns from the bus when the watcher goes and comes.
TEST(TrayKindOnTheBusTest, TheWatchersGoingAndComingAreFollowed) {
  auto watcher = std::make_unique<CWatcherOnTheBus>(QStringLiteral("watcher3"), true);
  ASSERT_TRUE(watcher->registered);
  CQtTrayService tray{QString()};
  ASSERT_EQ(tray.Kind(), TrayKind::StatusNotifier);
  EXPECT_TRUE(tray.TrayAvailable());
  watcher.reset();  // its name loses its owner
  EXPECT_TRUE(ProcessUntil([&] { return !tray.TrayAvailable(); })) << "the watcher's going went unnoticed";
  watcher = std::make_unique<CWatcherOnTheBus>(QStringLiteral("watcher4"), true);
  ASSERT_TRUE(watcher->registered);
  EXPECT_TRUE(ProcessUntil([&] { return tray.TrayAvailable(); })) << "the watcher's coming went unnoticed";
}

// A name of the bus's own on a connection of its own, held until destroyed.
class CNameOnTheBus {
 public:
  CNameOnTheBus(const QString& connectionName, const QString& name) : m_connection(connectionName) {
    QDBusConnection bus = QDBusConnection::connectToBus(g_busAddress, m_connection);
    registered = bus.isConnected() && bus.registerService(name);
  }
  ~CNameOnTheBus() { QDBusConnection::disconnectFromBus(m_connection); }
  CNameOnTheBus(const CNameOnTheBus&) = delete;
  CNameOnTheBus& operator=(const CNameOnTheBus&) = delete;

  bool registered = false;

 private:
  QString m_connection;
};

// Plasma's watcher outlives its host: the tray is there while a host's name is, whether the
// host was there before the service or came after it.
TEST(TrayKindOnTheBusTest, TheHostsNamesAreFollowedBesideTheWatcher) {
  CWatcherOnTheBus watcher(QStringLiteral("watcher5"), true);
  ASSERT_TRUE(watcher.registered);
  auto first =
      std::make_unique<CNameOnTheBus>(QStringLiteral("host1"), QStringLiteral("org.kde.StatusNotifierHost-101"));
  ASSERT_TRUE(first->registered);
  CQtTrayService tray{QString()};
  ASSERT_EQ(tray.Kind(), TrayKind::StatusNotifier);
  EXPECT_TRUE(tray.TrayAvailable());
  auto second =
      std::make_unique<CNameOnTheBus>(QStringLiteral("host2"), QStringLiteral("org.kde.StatusNotifierHost-202"));
  ASSERT_TRUE(second->registered);
  second.reset();
  QDeadlineTimer settle(300);  // long enough for the bus's signal to arrive
  EXPECT_TRUE(ProcessUntil([&] { return settle.hasExpired(); }));
  EXPECT_TRUE(tray.TrayAvailable()) << "the host that was there before the service went unseen";
  first.reset();
  EXPECT_TRUE(ProcessUntil([&] { return !tray.TrayAvailable(); })) << "the last host's going went unnoticed";
  second = std::make_unique<CNameOnTheBus>(QStringLiteral("host3"), QStringLiteral("org.kde.StatusNotifierHost-303"));
  ASSERT_TRUE(second->registered);
  EXPECT_TRUE(ProcessUntil([&] { return tray.TrayAvailable(); })) << "a new host's coming went unnoticed";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The session bus of this program alone, made before anything asks for one.
  QProcess daemon;
  g_busAddress =
      StartReadyProcess(daemon, QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  qputenv("DBUS_SESSION_BUS_ADDRESS", g_busAddress.toLocal8Bit());
  int result = 1;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  StopReadyProcess(daemon);
  return result;
}
