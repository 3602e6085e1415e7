// The Qt tray on the offscreen platform: what can be checked without a real tray (the answers
// and the order in which changes reach the icons, forgetting icons when the tray goes, the
// meaning of each gesture on each kind of tray, menu choices as window messages).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/qt/qt_tray_service.h"
#include "platform/vocab/resources.h"
#include "tests/qt/qt_test_support.h"
#include "tests/qt/tray_test_icon.h"
#include "tray/notify_icon.h"

namespace {

using namespace tray_test;

QApplication& App() {
  static int argc = 1;
  static char name[] = "qt_tray_service_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) app = std::make_unique<QApplication>(argc, argv);
  return *qApp;
}

void ProcessQueued() { QCoreApplication::processEvents(); }

using Message = std::tuple<HWND, UINT, WPARAM, LPARAM>;

// The item of `menu` that reads `text`; null when there is none.
QAction* ItemNamed(const QMenu& menu, const char16_t* text) {
  const QString wanted = QString::fromUtf16(text);
  for (QAction* action : menu.actions())
    if (action->text() == wanted) return action;
  return nullptr;
}
constexpr const char16_t* kExitText = u"\u0412\u044B\u0445\u043E\u0434";

class QtTray : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    tray = std::make_unique<CQtTrayService>(
        ProgramIconFolder(), [this] { return available.load(); }, TrayKind::XEmbed);
    tray->SetMessageSink([this](HWND h, UINT m, WPARAM w, LPARAM l) { messages.emplace_back(h, m, w, l); });
    tray->SetBringBackHandler([this](HWND h) { broughtBack.push_back(h); });
    tray->RegisterWindow(kOwner);
  }
  void TearDown() override {
    tray.reset();
    ProcessQueued();
  }

  std::atomic<bool> available{true};
  std::unique_ptr<CQtTrayService> tray;
  std::vector<Message> messages;
  std::vector<HWND> broughtBack;  // owners asked to bring their window back from the tray
};

TEST_F(QtTray, NoTrayRefusesAnAddAndShowsNothing) {
  // The window going to the tray (this thread) asks the tray at once, not the answer of the start.
  available = false;
  EXPECT_EQ(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON | NIF_TIP, kIconId, u"t")), FALSE);
  EXPECT_EQ(tray->NotifyIcon(NIM_MODIFY, Record(NIF_TIP, kIconId, u"t")), FALSE);
  ProcessQueued();
  EXPECT_EQ(tray->ShownCount(), 0u);
}

TEST_F(QtTray, ChangesFromTheWorkerAreAnsweredAtOnceAndAppliedInOrder) {
  std::vector<BOOL> results;
  // The user-interface thread processes nothing while the worker runs: had any call waited
  // for it, the join would never return.
  std::thread worker([&] {
    results.push_back(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON | NIF_TIP, kIconId, u"one")));
    results.push_back(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON, kIconId, nullptr)));  // has it
    results.push_back(tray->NotifyIcon(NIM_MODIFY, Record(NIF_ICON | NIF_TIP, 135, u"two")));
    results.push_back(tray->NotifyIcon(NIM_DELETE, Record(0, kIconId, nullptr)));
    results.push_back(tray->NotifyIcon(NIM_MODIFY, Record(NIF_TIP, kIconId, u"gone")));  // does not have it
    results.push_back(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON | NIF_TIP, 128, u"\u0422hree")));
  });
  worker.join();
  EXPECT_EQ(results, (std::vector<BOOL>{TRUE, FALSE, TRUE, TRUE, FALSE, TRUE}));
  EXPECT_EQ(tray->ShownCount(), 0u);  // nothing is applied before the user-interface thread runs

  ProcessQueued();
  const auto shown = tray->Shown(kOwner, kIconId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, QString::fromUtf16(u"\u0422hree"));
  EXPECT_EQ(shown->imagePath, QStringLiteral(":/icons/app.svg"));
  EXPECT_EQ(shown->callbackMessage, kCallback);
  EXPECT_EQ(shown->widget->toolTip(), shown->tooltip);
  EXPECT_TRUE(QFile::exists(shown->imagePath));
  EXPECT_FALSE(shown->widget->icon().isNull());
}

// Every icon the program's resources name has its image in the program's icon folder.
TEST_F(QtTray, EveryIconOfTheProgramHasAnImage) {
  const QString folder = ProgramIconFolder();
  ASSERT_FALSE(ProgramResources().icons.empty());
  for (const CIconResource& icon : ProgramResources().icons) {
    const QString path = folder + QLatin1Char('/') + QLatin1String(icon.image) + QStringLiteral(".svg");
    EXPECT_TRUE(QFile::exists(path)) << icon.image;
    EXPECT_FALSE(QIcon(path).pixmap(16, 16).isNull()) << icon.image;
  }
}

// The tray icon class through this service when the tray host restarts: the icon is lost,
// the next change fails and the one after it adds the icon again. The icon that leaves the
// tray is hidden and kept, and the one added again is the same: a tray that comes and goes
// makes no new icon each time.
TEST_F(QtTray, IconLostWithTheTrayComesBackThroughTheTrayIconClass) {
  auto icon =
      std::make_unique<CNotifyIcon>(CNotifyIcon::Context{*tray}, kOwner, kIconId, kCallback, &kModule, u"first");
  ASSERT_TRUE(icon->IsAdded());
  ProcessQueued();
  ASSERT_TRUE(tray->Shown(kOwner, kIconId));
  const QPointer<QSystemTrayIcon> first = tray->Shown(kOwner, kIconId)->widget;

  // While an icon is wanted the service asks the tray by itself.
  available = false;
  EXPECT_TRUE(ProcessUntil([&] { return !tray->Shown(kOwner, kIconId); })) << "the tray's going went unnoticed";
  EXPECT_FALSE(icon->SetIcon(&kModule, 135, u"second"));  // the change fails
  EXPECT_FALSE(icon->SetIcon(&kModule, 135, u"third"));   // no tray to add it to
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(first.isNull());
  EXPECT_FALSE(first->isVisible()) << "the icon of the tray that went is still shown";

  available = true;
  tray->RefreshAvailability();
  EXPECT_TRUE(icon->SetIcon(&kModule, 135, u"fourth"));
  ProcessQueued();
  const auto shown = tray->Shown(kOwner, kIconId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, QStringLiteral("fourth"));
  EXPECT_EQ(shown->imagePath, QStringLiteral(":/icons/search.svg"));
  EXPECT_EQ(shown->callbackMessage, kCallback);

  EXPECT_EQ(shown->widget, first.data()) << "a new icon for the tray that came back";
  EXPECT_TRUE(first->isVisible());

  icon.reset();
  ProcessQueued();
  EXPECT_EQ(tray->ShownCount(), 0u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(first.isNull());
  EXPECT_FALSE(first->isVisible()) << "a removed icon stays in the tray";
  icon = std::make_unique<CNotifyIcon>(CNotifyIcon::Context{*tray}, kOwner, kIconId, kCallback, &kModule, u"fifth");
  ProcessQueued();
  ASSERT_TRUE(tray->Shown(kOwner, kIconId));
  EXPECT_EQ(tray->Shown(kOwner, kIconId)->widget, first.data()) << "a new icon for the icon added again";
  EXPECT_EQ(first->toolTip(), QStringLiteral("fifth"));
  EXPECT_EQ(tray->Shown(kOwner, kIconId)->callbackMessage, kCallback);
}

// In the tray the status update sets its image and tooltip every second, mostly unchanged: each
// change that alters the image or the tooltip must still reach the icon, alone or together. An
// image shown again is the same icon (one cache key): Qt caches the pixmaps it draws for an icon
// under that key, and a new icon for every change would fill its cache with copies.
TEST_F(QtTray, EveryChangeOfImageOrTooltipReachesTheIcon) {
  ASSERT_TRUE(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON | NIF_TIP, kIconId, u"one")));
  const struct {
    UINT flags;
    UINT image;
    const char16_t* tip;
    const char* shownImage;
    const char16_t* shownTip;
  } steps[] = {
      {NIF_ICON | NIF_TIP, kIconId, u"one", "connected", u"one"},  // nothing new
      {NIF_ICON | NIF_TIP, kIconId, u"two", "connected", u"two"},  // the tooltip alone
      {NIF_ICON | NIF_TIP, kIconId, u"one", "connected", u"one"},  // and back
      {NIF_ICON | NIF_TIP, 135, u"one", "search", u"one"},         // the image alone
      {NIF_ICON, kIconId, nullptr, "connected", u"one"},           // and back, no tooltip given
      {NIF_TIP, kIconId, u"two", "connected", u"two"},             // the tooltip, no image given
      {NIF_TIP, kIconId, u"three", "connected", u"three"},         // the tooltip, no image given
      {NIF_TIP, 135, u"three", "connected", u"three"},             // an image without its flag is none
      {NIF_ICON | NIF_TIP, 135, u"three", "search", u"three"},     // so this one is new
      {NIF_ICON | NIF_TIP, 135, u"four", "search", u"four"},       // both
  };
  std::map<QString, qint64> keys;
  for (const auto& step : steps) {
    EXPECT_EQ(tray->NotifyIcon(NIM_MODIFY, Record(step.flags, step.image, step.tip)), TRUE);
    ProcessQueued();
    const auto shown = tray->Shown(kOwner, kIconId);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->imagePath, QStringLiteral(":/icons/%1.svg").arg(QLatin1String(step.shownImage)));
    EXPECT_EQ(shown->widget->toolTip(), QString::fromUtf16(step.shownTip));
    const qint64 key = shown->widget->icon().cacheKey();
    EXPECT_EQ(keys.emplace(shown->imagePath, key).first->second, key) << "a new icon for " << step.shownImage;
  }
}

// The program takes its sink away before its window goes; what is still queued then (a posted
// message, a gesture, the tray's going) is dropped, not delivered to nothing.
TEST_F(QtTray, WithoutASinkMessagesAreDropped) {
  ASSERT_TRUE(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON, kIconId, nullptr)));
  ProcessQueued();
  ASSERT_TRUE(tray->Shown(kOwner, kIconId));
  tray->SetMessageSink({});
  tray->SetBringBackHandler({});
  tray->PostMessage(kOwner, WM_NULL, 0, 0);
  tray->Gesture(kOwner, kIconId, TrayGesture::DoubleClick);
  available = false;
  tray->RefreshAvailability();
  ProcessQueued();
  EXPECT_FALSE(tray->Shown(kOwner, kIconId));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(broughtBack.empty());
}

TEST_F(QtTray, OwnerWindowsAreThoseRegistered) {
  EXPECT_EQ(tray->IsWindow(kOwner), TRUE);
  tray->UnregisterWindow(kOwner);
  EXPECT_EQ(tray->IsWindow(kOwner), FALSE);
  CNotifyIcon icon({*tray}, kOwner, kIconId, kCallback, &kModule, u"t");
  EXPECT_FALSE(icon.IsAdded());
}

TEST_F(QtTray, EachGestureMeansWhatItDoesOnItsKindOfTray) {
  using G = TrayGesture;
  const Message menu{kOwner, kCallback, kIconId, WM_RBUTTONUP};
  constexpr bool kBack = true;
  const struct {
    TrayKind kind;
    G gesture;
    bool bringsBack;
    std::vector<Message> expected;
  } cases[] = {
      // XEmbed: a single click means nothing, a double-click brings the window back, the menu
      // opens on the right button's release and not on its press.
      {TrayKind::XEmbed, G::Trigger, false, {}},
      {TrayKind::XEmbed, G::DoubleClick, kBack, {}},
      {TrayKind::XEmbed, G::Context, false, {}},
      {TrayKind::XEmbed, G::ContextRelease, false, {menu}},
      // StatusNotifierItem: the host's Activate brings it back; its ContextMenu asks for our menu.
      {TrayKind::StatusNotifier, G::Trigger, kBack, {}},
      {TrayKind::StatusNotifier, G::DoubleClick, kBack, {}},
      {TrayKind::StatusNotifier, G::Context, false, {menu}},
      {TrayKind::StatusNotifier, G::ContextRelease, false, {}},
  };
  for (const auto& c : cases) {
    CQtTrayService service(
        ProgramIconFolder(), [] { return true; }, c.kind);
    std::vector<Message> got;
    std::vector<HWND> back;
    service.SetMessageSink([&](HWND h, UINT m, WPARAM w, LPARAM l) { got.emplace_back(h, m, w, l); });
    service.SetBringBackHandler([&](HWND h) { back.push_back(h); });
    ASSERT_TRUE(service.NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON, kIconId, nullptr)));
    ProcessQueued();
    const auto shown = service.Shown(kOwner, kIconId);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->widget->isVisible()) << "the icon is shown once it has its image";
    // Through Qt's own report where Qt has one; the right button's release only the service sees.
    switch (c.gesture) {
      case G::Trigger:
        emit shown->widget->activated(QSystemTrayIcon::Trigger);
        break;
      case G::DoubleClick:
        emit shown->widget->activated(QSystemTrayIcon::DoubleClick);
        break;
      case G::Context:
        emit shown->widget->activated(QSystemTrayIcon::Context);
        break;
      case G::ContextRelease:
        service.Gesture(kOwner, kIconId, c.gesture);
        break;
    }
    EXPECT_EQ(got, c.expected) << TrayKindName(c.kind) << " gesture " << static_cast<int>(c.gesture);
    EXPECT_EQ(back, c.bringsBack ? std::vector<HWND>{kOwner} : std::vector<HWND>{})
        << TrayKindName(c.kind) << " gesture " << static_cast<int>(c.gesture);
  }

  // Qt's own reasons reach the same table; a middle click means nothing. The owner's menu is
  // not attached on XEmbed (Qt would open it on the right button's press).
  tray->SetIconMenu(kOwner, *GetSubMenu(LoadMenuW(&kModule, kIconId), 0));
  ASSERT_TRUE(tray->NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON, kIconId, nullptr)));
  ProcessQueued();
  const auto shown = tray->Shown(kOwner, kIconId);
  ASSERT_TRUE(shown);
  emit shown->widget->activated(QSystemTrayIcon::DoubleClick);
  emit shown->widget->activated(QSystemTrayIcon::Context);
  emit shown->widget->activated(QSystemTrayIcon::MiddleClick);
  EXPECT_EQ(broughtBack, std::vector<HWND>{kOwner});
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(shown->widget->contextMenu(), nullptr);  // on XEmbed the owner shows its own menu
}

TEST_F(QtTray, StatusNotifierIconExportsTheOwnersMenuAndFollowsTheWatcher) {
  CQtTrayService sni(
      ProgramIconFolder(), [] { return false; }, TrayKind::StatusNotifier);
  std::vector<Message> got;
  sni.SetMessageSink([&](HWND h, UINT m, WPARAM w, LPARAM l) { got.emplace_back(h, m, w, l); });
  sni.RegisterWindow(kOwner);
  sni.SetIconMenu(kOwner, *GetSubMenu(LoadMenuW(&kModule, kIconId), 0));
  auto icon = std::make_unique<CNotifyIcon>(CNotifyIcon::Context{sni}, kOwner, kIconId, kCallback, &kModule, u"first");
  ASSERT_TRUE(icon->IsAdded()) << "the probe is not asked: the host was there at the start";
  ProcessQueued();
  auto shown = sni.Shown(kOwner, kIconId);
  ASSERT_TRUE(shown);
  QMenu* menu = shown->widget->contextMenu();
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf16(u"\u041E Nimbrel"));
  EXPECT_TRUE(actions[1]->isSeparator());
  QAction* exit = ItemNamed(*menu, kExitText);
  ASSERT_NE(exit, nullptr);
  exit->trigger();
  EXPECT_EQ(got, (std::vector<Message>{{kOwner, WM_COMMAND, 32, 0}}));

  // The host goes (its watcher's name loses its owner) and comes back.
  sni.SetWatcherPresent(false);
  ProcessQueued();
  EXPECT_FALSE(sni.Shown(kOwner, kIconId));
  EXPECT_FALSE(icon->SetIcon(&kModule, 135, u"second"));
  EXPECT_FALSE(icon->SetIcon(&kModule, 135, u"third"));
  sni.SetWatcherPresent(true);
  EXPECT_TRUE(icon->SetIcon(&kModule, 135, u"fourth"));
  ProcessQueued();
  shown = sni.Shown(kOwner, kIconId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->widget->toolTip(), QStringLiteral("fourth"));
  ASSERT_EQ(shown->widget->contextMenu(), menu) << "the icon back in the tray carries its menu";
  // A menu set anew reaches the icon that has one.
  sni.SetIconMenu(kOwner, CMenuItem{0, u"P", {CMenuItem{7, u"\u041E Nimbrel", {}, false}}, false});
  ASSERT_EQ(menu->actions().size(), 1);
  got.clear();
  menu->actions()[0]->trigger();
  EXPECT_EQ(got, (std::vector<Message>{{kOwner, WM_COMMAND, 7, 0}}));
  // The XEmbed question is never asked on this kind of tray.
  sni.RefreshAvailability();
  EXPECT_TRUE(sni.TrayAvailable());
  icon.reset();
  ProcessQueued();
}

// However the tray goes, the owner of an icon it held is asked once to bring its window back;
// a going that leaves the tray in place, or one with no icon in the tray, asks nobody.
TEST_F(QtTray, TheTraysGoingTellsTheOwnerOfEachIconToComeBack) {
  const QString plasma = QStringLiteral("org.kde.StatusNotifierHost-101");
  const QString other = QStringLiteral("org.kde.StatusNotifierHost-202");
  const struct {
    const char* what;
    TrayKind kind;
    std::function<void(CQtTrayService&, std::atomic<bool>&)> before;  // the desktop as it was
    std::function<void(CQtTrayService&, std::atomic<bool>&)> going;
    bool gone;
  } cases[] = {
      {"XEmbed manager ends", TrayKind::XEmbed, {}, [](CQtTrayService&, std::atomic<bool>& a) { a = false; }, true},
      {"watcher leaves (GNOME's extension disabled)",
       TrayKind::StatusNotifier,
       {},
       [](CQtTrayService& t, std::atomic<bool>&) { t.SetWatcherPresent(false); },
       true},
      {"the one host leaves, its watcher stays (plasmashell ends)", TrayKind::StatusNotifier,
       [&](CQtTrayService& t, std::atomic<bool>&) { t.SetHostPresent(plasma, true); },
       [&](CQtTrayService& t, std::atomic<bool>&) { t.SetHostPresent(plasma, false); }, true},
      {"one of two hosts leaves", TrayKind::StatusNotifier,
       [&](CQtTrayService& t, std::atomic<bool>&) {
         t.SetHostPresent(plasma, true);
         t.SetHostPresent(other, true);
       },
       [&](CQtTrayService& t, std::atomic<bool>&) { t.SetHostPresent(plasma, false); }, false},
      {"a host name that was never there leaves",
       TrayKind::StatusNotifier,
       {},
       [&](CQtTrayService& t, std::atomic<bool>&) { t.SetHostPresent(other, false); },
       false},
  };
  for (const auto& c : cases) {
    for (const bool withIcon : {true, false}) {
      std::atomic<bool> present{true};
      CQtTrayService service(
          ProgramIconFolder(), [&] { return present.load(); }, c.kind);
      std::vector<Message> got;
      std::vector<HWND> back;
      service.SetMessageSink([&](HWND h, UINT m, WPARAM w, LPARAM l) { got.emplace_back(h, m, w, l); });
      service.SetBringBackHandler([&](HWND h) { back.push_back(h); });
      if (c.before) c.before(service, present);
      if (withIcon) {
        ASSERT_TRUE(service.NotifyIcon(NIM_ADD, Record(NIF_MESSAGE | NIF_ICON, kIconId, nullptr)));
      }
      ProcessQueued();
      c.going(service, present);
      service.RefreshAvailability();
      ProcessQueued();
      EXPECT_EQ(service.TrayAvailable(), !c.gone) << c.what;
      const bool told = withIcon && c.gone;
      EXPECT_EQ(back, told ? std::vector<HWND>{kOwner} : std::vector<HWND>{}) << c.what << ", icon " << withIcon;
      EXPECT_TRUE(got.empty()) << c.what;
      EXPECT_EQ(service.ShownCount(), withIcon && !c.gone ? 1u : 0u) << c.what;
    }
  }
}

TEST_F(QtTray, ContextMenuOfTheTrayIconClassSendsTheChosenCommand) {
  std::vector<HWND> raised;
  tray->SetForegroundHandler([&](HWND h) { raised.push_back(h); });
  CNotifyIcon icon({*tray}, kOwner, kIconId, kCallback, &kModule, u"t");
  QCursor::setPos(400, 300);
  icon.OnNotify(kOwner, kCallback, kIconId, WM_RBUTTONUP);
  ProcessQueued();

  EXPECT_EQ(raised, std::vector<HWND>{kOwner});
  EXPECT_EQ(messages, (std::vector<Message>{{kOwner, WM_NULL, 0, 0}}));
  QMenu* menu = tray->OpenMenu();
  ASSERT_NE(menu, nullptr);
  // The class asks for the menu centred above the cursor.
  ASSERT_EQ(QCursor::pos(), QPoint(400, 300));
  EXPECT_EQ(menu->pos(), QPoint(400 - menu->sizeHint().width() / 2, 300 - menu->sizeHint().height()));
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf16(u"\u041E Nimbrel"));
  EXPECT_TRUE(actions[1]->isSeparator());
  messages.clear();
  QAction* exit = ItemNamed(*menu, kExitText);
  ASSERT_NE(exit, nullptr);
  exit->trigger();
  EXPECT_EQ(messages, (std::vector<Message>{{kOwner, WM_COMMAND, 32, 0}}));
}

TEST_F(QtTray, RegisteredMessagesAreStableAndInTheirRange) {
  CQtTrayService other(ProgramIconFolder(), [] { return false; });
  for (const CString name : {u"TaskbarCreated", u"CNotifyIcon_regMsg"}) {
    const UINT number = tray->RegisterWindowMessage(name);
    EXPECT_GE(number, 0xC000u);
    EXPECT_LE(number, 0xFFFFu);
    EXPECT_EQ(other.RegisterWindowMessage(name), number);
  }
  EXPECT_NE(tray->RegisterWindowMessage(u"TaskbarCreated"), tray->RegisterWindowMessage(u"CNotifyIcon_regMsg"));
}

}  // namespace
