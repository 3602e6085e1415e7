// What the tray keeps when its host comes and goes, on Qt's own StatusNotifierItem tray: the
// xcb platform (on an Xvfb of this test program's own) over a session bus of its own, where the
// test plays the StatusNotifierWatcher and a host that reads the icon and its menu. Every live
// QObject of the process is counted (Qt's hooks for tools that follow objects): after the first
// rounds, a round of the tray leaving and coming back, or of the icon removed and added again,
// must leave as many objects as it found.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/res/icons.h"
#include "platform/qt/qt_tray_service.h"
#include "platform/vocab/resources.h"
#include "tests/qt/bus_test_support.h"
#include "tests/qt/qt_test_support.h"
#include "tests/qt/tray_test_icon.h"

// Qt's table of hooks (private/qhooks_p.h): entries 3 and 4 are called with every QObject made
// and destroyed.
extern quintptr qtHookData[];

namespace {

constexpr int kAddQObject = 3;
constexpr int kRemoveQObject = 4;

// Followed from main() on, while the hooks are set.
std::mutex g_liveMutex;
std::set<QObject*> g_live;

void ObjectAdded(QObject* object) {
  std::lock_guard lock(g_liveMutex);
  g_live.insert(object);
}

void ObjectRemoved(QObject* object) {
  std::lock_guard lock(g_liveMutex);
  g_live.erase(object);
}

std::size_t LiveObjects() {
  std::lock_guard lock(g_liveMutex);
  return g_live.size();
}

// The classes of the objects alive now, with their numbers.
std::map<std::string, int> LiveClasses() {
  std::lock_guard lock(g_liveMutex);
  std::map<std::string, int> classes;
  for (QObject* object : g_live) ++classes[object->metaObject()->className()];
  return classes;
}

std::string Grown(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::string grown;
  for (const auto& [name, n] : after) {
    const auto was = before.find(name);
    const int more = n - (was == before.end() ? 0 : was->second);
    if (more > 0) grown += name + " +" + std::to_string(more) + " ";
  }
  return grown;
}

QString g_busAddress;

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// The watcher's side the program and Qt use, and a host: an item that registers is read as a
// host reads it (its image, tooltip and menu layout).
class CWatcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
  Q_PROPERTY(int ProtocolVersion READ Protocol)

 public:
  explicit CWatcher(QString connection) : m_connection(std::move(connection)) {}
  bool HostRegistered() const { return true; }
  int Protocol() const { return 0; }
  int Registrations() const { return m_registrations.load(); }

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    QDBusConnection bus(m_connection);
    const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
    for (const char* property : {"IconPixmap", "ToolTip", "Menu"}) {
      QDBusMessage get =
          QDBusMessage::createMethodCall(name, QStringLiteral("/StatusNotifierItem"),
                                         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
      get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(property);
      bus.call(get, QDBus::Block, 2000);
    }
    QDBusMessage layout = QDBusMessage::createMethodCall(
        name, QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    layout << 0 << -1 << QStringList();
    bus.call(layout, QDBus::Block, 2000);
    ++m_registrations;
  }

 private:
  QString m_connection;
  std::atomic<int> m_registrations{0};
};

// The watcher on a connection of its own: Qt asks it, and waits, on the user-interface thread.
class CWatcherOnTheBus final : public COnTheBus<CWatcher> {
 public:
  explicit CWatcherOnTheBus(const QString& connectionName)
      : COnTheBus(g_busAddress, connectionName, std::make_unique<CWatcher>(connectionName),
                  [](QDBusConnection& bus, CWatcher& watcher) {
                    return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
                           bus.registerService(kWatcher);
                  }) {}
  int Registrations() { return Served().Registrations(); }
};

using namespace tray_test;

TEST(TrayRestartOnTheBusTest, NeitherTheTraysComingAndGoingNorTheIconsLeaveObjectsBehind) {
  ASSERT_FALSE(g_busAddress.isEmpty());
  int connections = 0;
  auto watcher = std::make_unique<CWatcherOnTheBus>(QStringLiteral("watcher%1").arg(++connections));
  ASSERT_TRUE(watcher->registered);
  CQtTrayService tray{ProgramIconFolder()};
  ASSERT_EQ(tray.Kind(), TrayKind::StatusNotifier);
  tray.SetIconMenu(kOwner, *GetSubMenu(LoadMenuW(&kModule, kIconId), 0));

  // The icon added (the window going to the tray), its image changed once, and read by the host.
  const auto addIcon = [&](int registrations) {
    ASSERT_TRUE(tray.NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON | NIF_TIP, kIconId, u"T")));
    ASSERT_TRUE(tray.NotifyIcon(NIM_MODIFY, Record(NIF_ICON, 135, nullptr)));
    ASSERT_TRUE(tray.NotifyIcon(NIM_MODIFY, Record(NIF_ICON, kIconId, nullptr)));
    ASSERT_TRUE(ProcessUntil([&] { return watcher->Registrations() >= registrations; }))
        << "the icon never registered with the watcher";
  };
  const struct {
    const char* what;
    std::function<void()> leave;  // the icon out of the tray, the tray there again
  } ways[] = {
      {"the tray's host leaves and comes back",
       [&] {
         watcher.reset();  // its name loses its owner
         ASSERT_TRUE(ProcessUntil([&] { return !tray.TrayAvailable(); })) << "the watcher's going went unnoticed";
         watcher = std::make_unique<CWatcherOnTheBus>(QStringLiteral("watcher%1").arg(++connections));
         ASSERT_TRUE(watcher->registered);
         ASSERT_TRUE(ProcessUntil([&] { return tray.TrayAvailable(); })) << "the watcher's coming went unnoticed";
       }},
      {"the icon is removed (the window restored)",
       [&] { ASSERT_TRUE(tray.NotifyIcon(NIM_DELETE, Record(0, kIconId, nullptr))); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    // The first rounds make what is made once (the icon, its menu, Qt's caches).
    std::size_t settled = 0;
    std::map<std::string, int> classes;
    for (int round = 1; round <= 6; ++round) {
      addIcon(watcher->Registrations() + 1);
      ASSERT_NO_FATAL_FAILURE(way.leave());
      if (round < 3) {
        // Objects of Qt's bus connections go some time after the connection.
        ProcessUntil([] { return false; }, 500);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settled = LiveObjects();
        classes = LiveClasses();
        continue;
      }
      const bool flat = ProcessUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return LiveObjects() <= settled;
      });
      EXPECT_TRUE(flat) << "round " << round << ": " << LiveObjects() << " objects alive, " << settled
                        << " before; more of: " << Grown(classes, LiveClasses());
      if (!flat) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QProcess xvfb;
  QProcess daemon;
  const QString display = StartReadyProcess(
      xvfb, QStringLiteral("Xvfb"),
      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  g_busAddress =
      StartReadyProcess(daemon, QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  if (display.isEmpty() || g_busAddress.isEmpty()) return 1;
  qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "xcb");
  qunsetenv("QT_QPA_PLATFORMTHEME");  // Qt's own theme, whose tray is the D-Bus one
  qputenv("DBUS_SESSION_BUS_ADDRESS", g_busAddress.toLocal8Bit());
  const QTemporaryDir runtime;  // made 0700, as a session's runtime folder is
  if (!runtime.isValid()) return 1;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  qtHookData[kAddQObject] = reinterpret_cast<quintptr>(&ObjectAdded);
  qtHookData[kRemoveQObject] = reinterpret_cast<quintptr>(&ObjectRemoved);
  int result = 1;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  qtHookData[kAddQObject] = 0;
  qtHookData[kRemoveQObject] = 0;
  StopReadyProcess(daemon);
  StopReadyProcess(xvfb);
  return result;
}

#include "tray_restart_bus_test.moc"
