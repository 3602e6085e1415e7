#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_menu.h"
#include "platform/vocab/resources.h"

namespace {

// One QApplication for the whole test program, made before the first test and destroyed
// after the last: one left to static destruction outlives Qt's own globals and crashes the
// program at exit. Another file's helper may have made it first; then that one owns it.
class QtApplicationEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QApplication::instance() != nullptr) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { m_app.reset(); }

 private:
  int m_argc = 1;
  char m_name[16] = "nimbrel_qt";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] ::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);  // owned by the test framework

// Records what the window delivered, in order.
class RecordingEvents final : public IDialogEvents {
 public:
  std::vector<std::string> got;
  BOOL OnInitDialog() override {
    got.push_back("init");
    return TRUE;
  }
  void OnCancel() override { got.push_back("cancel"); }
  void OnOK() override { got.push_back("ok"); }
  void OnSysCommand(UINT id, LPARAM) override { got.push_back("sys:" + std::to_string(id)); }
  void OnCommand(UINT id) override { got.push_back("cmd:" + std::to_string(id)); }
  LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam) override {
    got.push_back("tray:" + std::to_string(wParam) + ":" + std::to_string(lParam));
    return 1;
  }
  void OnBringBackFromTray() override { got.push_back("bring back"); }
};

void SendKey(QWidget& target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(&target, &press);
}

QAction* ActionNamed(QMenu& menu, const QString& text) {
  for (QAction* action : menu.actions())
    if (action->text() == text) return action;
  return nullptr;
}

const QString kExitText = QString::fromUtf16(u"\u0412\u044B\u0445\u043E\u0434");

class DialogHostTest : public ::testing::Test {
 protected:
  void SetUp() override { host.SetEvents(&events); }
  // Window-system events first, then what handling them posted.
  void Drain() {
    QApplication::processEvents();
    QApplication::sendPostedEvents();
  }

  CQtDialogHost host{QtDialogIds{IDC_READINGS, WM_TRAYNOTIFY}, ProgramIconFolder()};
  RecordingEvents events;
};

TEST(DialogUnitsTest, ConvertsWithRounding) {
  struct Row {
    int baseX, baseY, dluX, dluY, pxX, pxY;
  } rows[] = {
      {6, 13, 237, 96, 356, 156},  // 355.5 rounds up
      {6, 13, 7, 78, 11, 127},     // 10.5 and 126.75
      {7, 15, 223, 7, 390, 13},    // 390.25 and 13.125 round down
      {8, 16, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const CDialogUnits units{r.baseX, r.baseY};
    EXPECT_EQ(units.X(r.dluX), r.pxX) << r.baseX << " " << r.dluX;
    EXPECT_EQ(units.Y(r.dluY), r.pxY) << r.baseY << " " << r.dluY;
  }
}

// Where a menu's top-left corner goes for the alignment flags of a menu shown at a point.
TEST(PlaceMenuTest, AlignsTheMenuToThePointByFlags) {
  constexpr UINT kRight = 0x0008, kVCenter = 0x0010;
  const QSize size(80, 60);
  const struct {
    UINT flags;
    QPoint corner;
  } rows[] = {
      {TPM_LEFTALIGN, {100, 200}},    {TPM_CENTERALIGN, {60, 200}}, {kRight, {20, 200}},
      {TPM_BOTTOMALIGN, {100, 140}},  {kVCenter, {100, 170}},       {TPM_CENTERALIGN | TPM_BOTTOMALIGN, {60, 140}},
      {kRight | kVCenter, {20, 170}},
  };
  for (const auto& row : rows) EXPECT_EQ(PlaceMenu(size, POINT{100, 200}, row.flags), row.corner) << row.flags;
}

TEST_F(DialogHostTest, SizeFollowsTheDialogFontsUnits) {
  // Known-good figures for the dialog font of a plain Debian desktop, DejaVu Sans at 8 points:
  // its 52 letters are 353 px wide (a base of 7 px), its lines 13 px high. The template's
  // 237 x 96 units are then 415 x 156 px, its readings frame 7, 7, 223, 78 units.
  const QFont font = DialogFont();
  EXPECT_EQ(font.pointSize(), 8);
  if (QFontInfo(font).family() != QStringLiteral("DejaVu Sans")) GTEST_SKIP() << "the figures are DejaVu Sans's";
  EXPECT_EQ(host.Units().baseX, 7);
  EXPECT_EQ(host.Units().baseY, 13);
  EXPECT_EQ(host.size(), QSize(415, 156));
  EXPECT_EQ(host.ReadingsFrame(), QRect(12, 11, 390, 127));
  EXPECT_EQ(host.minimumSize(), host.maximumSize());  // fixed size
  EXPECT_EQ(host.windowTitle(), QStringLiteral("NIMBREL_USB_RS485"));
}

// A normal top-level window of its own, not a dialog-type one (Qt would make that one transient
// for a hidden leader, and Mutter then refuses to minimise it, so the tray is never reached):
// what the desktop tests read as _NET_WM_WINDOW_TYPE_NORMAL and no WM_TRANSIENT_FOR.
TEST_F(DialogHostTest, TheWindowIsANormalTopLevelWindowWithAMinimiseBox) {
  EXPECT_EQ(host.windowType(), Qt::Window);
  const Qt::WindowFlags flags = host.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  host.show();
  ASSERT_NE(host.windowHandle(), nullptr);
  EXPECT_EQ(host.windowHandle()->type(), Qt::Window);
  EXPECT_EQ(host.windowHandle()->transientParent(), nullptr);
}

TEST_F(DialogHostTest, InitRunsOnceBeforeTheFirstShowAtTheOrigin) {
  host.move(40, 30);
  host.show();
  EXPECT_EQ(host.pos(), QPoint(0, 0)) << "the template places the window at the origin";
  host.hide();
  host.show();
  EXPECT_EQ(events.got, (std::vector<std::string>{"init"}));
  EXPECT_TRUE(host.isVisible());
}

TEST_F(DialogHostTest, KeysAndCloseReachTheDialog) {
  host.show();
  events.got.clear();
  SendKey(host, Qt::Key_Escape);
  SendKey(host, Qt::Key_Return);
  SendKey(host, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_FALSE(host.close());  // the dialog, not Qt, decides whether the window goes
  SendKey(host, Qt::Key_F4, Qt::AltModifier);
  EXPECT_EQ(events.got, (std::vector<std::string>{"cancel", "ok", "ok"}));  // closing is queued
  Drain();
  const std::string close = "sys:" + std::to_string(SC_CLOSE);
  EXPECT_EQ(events.got, (std::vector<std::string>{"cancel", "ok", "ok", close, close}));
  EXPECT_TRUE(host.isVisible());
}

TEST_F(DialogHostTest, DefaultSysCommands) {
  host.show();
  events.got.clear();
  host.DefaultSysCommand(SC_CLOSE);
  host.DefaultSysCommand(SC_CLOSE | 0x3);
  EXPECT_EQ(events.got, (std::vector<std::string>{"cancel", "cancel"}));

  // A minimise with its low bits set is an ordinary one: no way back into the dialog.
  events.got.clear();
  host.DefaultSysCommand(SC_MINIMIZE | 0x1);
  Drain();
  EXPECT_TRUE(host.IsIconic());
  host.DefaultSysCommand(SC_RESTORE);
  Drain();
  EXPECT_FALSE(host.IsIconic());
  host.DefaultSysCommand(0xF010);  // a move: nothing happens
  Drain();
  EXPECT_TRUE(events.got.empty());
}

TEST_F(DialogHostTest, WindowManagerMinimiseIsDeliveredOnceButOwnMinimiseIsNot) {
  host.show();
  events.got.clear();
  // Through the native window, as the window manager does it: the widget hears of it after.
  host.windowHandle()->setWindowStates(Qt::WindowMinimized);
  host.windowHandle()->setWindowStates(Qt::WindowMinimized);
  Drain();
  EXPECT_EQ(events.got, (std::vector<std::string>{"sys:" + std::to_string(SC_MINIMIZE)}));

  // What the dialog does next (to the tray, or back) must not come round again. A window
  // shown from the tray is shown normal: mapped minimised, X11 would map it iconic, and the
  // window manager's late confirmation of that would read as a fresh minimise.
  events.got.clear();
  const struct {
    int command;
    bool iconic;
  } steps[] = {{SW_MINIMIZE, true}, {SW_HIDE, true}, {SW_SHOW, false}, {SW_RESTORE, false},
               {SW_MINIMIZE, true}, {SW_SHOW, true}};  // shown while not hidden: a minimised window stays so
  for (const auto& step : steps) {
    host.ShowWindow(step.command);
    EXPECT_EQ(host.IsIconic(), step.iconic) << step.command;
    EXPECT_TRUE(host.isVisible() || step.command == SW_HIDE) << step.command;
    Drain();  // the window system confirms each change
  }
  EXPECT_TRUE(events.got.empty());
}

TEST_F(DialogHostTest, WindowManagerMinimiseWhileTheAboutBoxIsOpenLeavesTheWindowAsItIs) {
  host.show();
  host.ShowAboutBox(u"s/n - 1.2.3 - 4");
  events.got.clear();
  host.windowHandle()->setWindowStates(Qt::WindowMinimized);
  Drain();
  EXPECT_TRUE(events.got.empty()) << "nothing may go to the tray under the open box";
  EXPECT_FALSE(host.IsIconic());
  EXPECT_TRUE(host.isVisible());

  // Once the box is closed the window manager's minimise counts again.
  SendKey(*host.AboutBox(), Qt::Key_Escape);
  host.windowHandle()->setWindowStates(Qt::WindowMinimized);
  Drain();
  EXPECT_EQ(events.got, (std::vector<std::string>{"sys:" + std::to_string(SC_MINIMIZE)}));
}

// The window brought back from the task bar's minimised state is the one the user works with.
TEST_F(DialogHostTest, RestoreActivatesTheWindow) {
  host.show();
  QWidget other;
  other.show();
  other.activateWindow();
  Drain();
  ASSERT_EQ(QApplication::activeWindow(), &other);
  host.ShowWindow(SW_MINIMIZE);
  Drain();
  host.ShowWindow(SW_RESTORE);
  Drain();
  EXPECT_FALSE(host.IsIconic());
  EXPECT_EQ(QApplication::activeWindow(), &host);
}

TEST_F(DialogHostTest, RunModalOutlivesHidingAndEndsWithTheResult) {
  QTimer::singleShot(0, &host, [this] { host.ShowWindow(SW_HIDE); });
  QTimer::singleShot(20, &host, [this] {
    events.got.push_back(host.isVisible() ? "visible" : "hidden");
    host.EndDialog(IDOK);
  });
  EXPECT_EQ(host.RunModal(), IDOK);
  EXPECT_EQ(events.got, (std::vector<std::string>{"init", "hidden"}));
}

TEST_F(DialogHostTest, AboutBoxShowsTheSerialOnItsOwnAndClosesWithEsc) {
  host.SetWindowIcon(LoadIconW(&ProgramResources(), IDI_APP));
  EXPECT_FALSE(host.windowIcon().isNull());
  // From the tray: the window is hidden and stays so.
  host.ShowAboutBox(u"s/n - 200.2.3 - 4");
  QDialog* box = host.AboutBox();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_FALSE(host.isVisible());
  EXPECT_EQ(box->windowTitle(), QStringLiteral("About Nimbrel"));
  // The program's icon, as the dialog gave it to the window, drawn from the folder it was given.
  auto* icon = box->findChild<QLabel*>(QStringLiteral("IDI_APP"));
  ASSERT_NE(icon, nullptr);
  EXPECT_FALSE(icon->pixmap().isNull());
  auto* serial = box->findChild<QLabel*>(QStringLiteral("IDC_SERIAL"));
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->text(), QStringLiteral("s/n - 200.2.3 - 4"));
  EXPECT_GE(serial->width(), serial->fontMetrics().horizontalAdvance(serial->text()));
  const Qt::WindowFlags flags = box->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  // Not modal to the whole program (the tray icon must keep answering), but the monitor
  // window itself takes no input while the box is open.
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  SendKey(host, Qt::Key_Escape);
  QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(30, 40), host.mapToGlobal(QPoint(30, 40)));
  QApplication::sendEvent(&host, &rightClick);
  EXPECT_EQ(host.OpenSystemMenu(), nullptr) << "the window's menu does not open under the box";
  EXPECT_FALSE(host.close());
  Drain();
  EXPECT_TRUE(events.got.empty()) << "neither Esc nor the close box reaches the dialog";

  SendKey(*box, Qt::Key_Escape);
  EXPECT_FALSE(box->isVisible());
  EXPECT_TRUE(events.got.empty());

  // The shutdown closes a box that is still open.
  host.ShowAboutBox(u"s/n - 0.0.0 - 0");
  ASSERT_NE(host.AboutBox(), nullptr);
  host.EndDialog(IDOK);
  EXPECT_EQ(host.AboutBox(), nullptr);
}

TEST_F(DialogHostTest, PopupMenuDeliversTheChosenCommandAndIsPlacedByFlags) {
  const CMenuItem trayMenu{0,
                           u"NIMBRELMenu",
                           {
                               CMenuItem{ID_TRAY_ABOUT, u"\u041E Nimbrel", {}, false},
                               CMenuItem{0, u"", {}, true},
                               CMenuItem{ID_EXIT, u"\u0412\u044B\u0445\u043E\u0434", {}, false},
                           },
                           false};
  struct Row {
    UINT flags;
    POINT pt;
    bool centred, bottom;
  } rows[] = {{TPM_LEFTALIGN, {100, 120}, false, false}, {TPM_CENTERALIGN | TPM_BOTTOMALIGN, {400, 500}, true, true}};
  for (const Row& r : rows) {
    host.TrackPopupMenu(trayMenu, r.flags, r.pt);
    QMenu* menu = host.OpenPopupMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    const QSize size = menu->sizeHint();
    EXPECT_EQ(menu->pos(), QPoint(r.pt.x - (r.centred ? size.width() / 2 : 0), r.pt.y - (r.bottom ? size.height() : 0)))
        << r.flags;
    ASSERT_NE(ActionNamed(*menu, kExitText), nullptr);
    ActionNamed(*menu, kExitText)->trigger();
  }
  const std::string exit = "cmd:" + std::to_string(ID_EXIT);
  EXPECT_EQ(events.got, (std::vector<std::string>{exit, exit}));

  // The shutdown takes an open menu down.
  host.TrackPopupMenu(trayMenu, 0, {10, 10});
  QMenu* menu = host.OpenPopupMenu();
  ASSERT_NE(menu, nullptr);
  host.EndDialog(IDOK);
  EXPECT_FALSE(menu->isVisible());
}

TEST_F(DialogHostTest, SystemMenuHasTheStandardItemsThenTheDialogsOwn) {
  host.AppendSystemMenuSeparator();
  host.AppendSystemMenuItem(IDM_ABOUT, u"\u041E Nimbrel");
  host.AppendSystemMenuSeparator();
  host.AppendSystemMenuItem(ID_EXIT, u"\u0412\u044B\u0445\u043E\u0434");
  host.show();
  events.got.clear();
  // A right-click anywhere in the window opens it under the pointer.
  const QPoint at = host.mapToGlobal(QPoint(50, 60));
  QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(50, 60), at);
  QApplication::sendEvent(&host, &rightClick);
  QMenu* menu = host.OpenSystemMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->pos(), at);
  QStringList texts;
  for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
  EXPECT_EQ(texts,
            (QStringList{"Restore", "Minimize", "Close", "-", QString::fromUtf16(u"\u041E Nimbrel"), "-", kExitText}));
  EXPECT_FALSE(ActionNamed(*menu, "Restore")->isEnabled());
  EXPECT_TRUE(ActionNamed(*menu, "Minimize")->isEnabled());
  ActionNamed(*menu, kExitText)->trigger();
  Drain();
  EXPECT_EQ(events.got, (std::vector<std::string>{"sys:" + std::to_string(ID_EXIT)}));
}

TEST_F(DialogHostTest, TrayMessagesForThisWindowOnly) {
  host.PostedMessage(host.GetSafeHwnd(), WM_TRAYNOTIFY, IDI_CONNECTED, WM_LBUTTONDBLCLK);
  host.PostedMessage(host.GetSafeHwnd() + 1, WM_TRAYNOTIFY, IDI_CONNECTED, WM_LBUTTONDBLCLK);
  host.PostedMessage(host.GetSafeHwnd(), WM_COMMAND, ID_TRAY_ABOUT, 0);
  host.PostedMessage(host.GetSafeHwnd(), WM_COMMAND, 0x10000u | ID_EXIT, 0);  // the high word is the notification
  host.PostedMessage(host.GetSafeHwnd(), WM_NULL, 0, 0);
  host.BringBackFromTray();
  EXPECT_NE(host.GetSafeHwnd(), 0u);
  EXPECT_EQ(events.got, (std::vector<std::string>{"tray:131:515", "cmd:" + std::to_string(ID_TRAY_ABOUT),
                                                  "cmd:" + std::to_string(ID_EXIT), "bring back"}));
}

TEST_F(DialogHostTest, NothingReachesTheDialogAfterItEnded) {
  host.show();
  const CMenuItem trayMenu{0, u"P", {CMenuItem{ID_EXIT, u"\u0412\u044B\u0445\u043E\u0434", {}, false}}, false};
  host.TrackPopupMenu(trayMenu, 0, {10, 10});
  ASSERT_NE(host.OpenPopupMenu(), nullptr);
  QAction* exit = host.OpenPopupMenu()->actions().value(0);
  ASSERT_NE(exit, nullptr);
  host.ShowSystemMenu(QPoint(20, 20));
  QMenu* systemMenu = host.OpenSystemMenu();
  ASSERT_NE(systemMenu, nullptr);
  host.EndDialog(IDOK);
  EXPECT_FALSE(systemMenu->isVisible()) << "the end takes the window's menu down";
  events.got.clear();
  exit->trigger();  // a choice already on its way when the menu closed
  SendKey(host, Qt::Key_Escape);
  host.DefaultSysCommand(SC_CLOSE);
  host.PostedMessage(host.GetSafeHwnd(), WM_TRAYNOTIFY, 0, WM_LBUTTONDBLCLK);
  host.BringBackFromTray();
  host.ShowAboutBox(u"s/n - 0.0.0 - 0");
  Drain();
  EXPECT_TRUE(events.got.empty());
  EXPECT_FALSE(host.isVisible());
  EXPECT_EQ(host.AboutBox(), nullptr) << "no About box opens after the end";
}

}  // namespace
