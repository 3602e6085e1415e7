// What the monitor window tells a screen reader: the roles it finds the readings and the status
// bar by, the readings as one line of words, and the one announcement of each change. What a
// real screen reader then says is checked by the desktop test with Orca.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/qt/qt_accessible.h"
#include "tests/qt/monitor_window.h"
#include "tests/qt/qt_test_support.h"

namespace {

constexpr int kEdges[6] = {35, 70, 105, 165, 225, 365};

// The announcements: the notifications the window shows, by name, as they appear. Qt hands
// events to a bridge only while a client listens (never on the offscreen platform), so the
// appearing is caught where it happens; the desktop tests hear it on the real bus.
class CHeard final : public QObject {
 public:
  CHeard() { qApp->installEventFilter(this); }
  ~CHeard() override { qApp->removeEventFilter(this); }
  CHeard(const CHeard&) = delete;
  CHeard& operator=(const CHeard&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      QAccessibleInterface* object = QAccessible::queryAccessibleInterface(watched);
      if (object != nullptr && object->role() == QAccessible::Notification)
        announced.push_back(object->text(QAccessible::Name));
    }
    return false;
  }

  std::vector<QString> announced;
};

class AccessibleTest : public ::testing::Test, public CTestMonitorWindow {
 protected:
  void SetUp() override {
    SetSpokenForms(&host, CSpokenForms({{QStringLiteral("oC"), QStringLiteral("degrees Celsius")},
                                        {QStringLiteral("----"), QStringLiteral("no reading")},
                                        {QStringLiteral("-----"), QStringLiteral("no reading")},
                                        {QStringLiteral("------"), QStringLiteral("no reading")}}));
    ASSERT_NE(MakePanel(), nullptr);
    bar = host.CreateStatusBar(IDC_STATUSBAR);
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->SetParts(6, kEdges));
  }

  // One status update as the dialog makes it: the panel, then the six panes, centred.
  void Search() {
    const SensorReport report;
    buf.DrawValues(1, &report);
    for (int pane = 0; pane < 5; ++pane) bar->SetText(pane, pane < 3 ? u" ---- " : u" ------ ");
    bar->SetText(5, u"  USB Nimbrel Search  ");
  }
  void Connected(int temperature, int pane3 = 0) {
    SensorReport report;
    report.nTemperature = static_cast<std::int16_t>(temperature);
    report.nHumidity = 45;
    report.wPressure = 757;
    buf.DrawValues(0, &report);
    for (int pane = 0; pane < 5; ++pane) bar->SetText(pane, pane == 3 ? CString(u" ") + FormatPane(pane3) : u" 0 ");
    bar->SetText(5, u"  Nimbrel Connected  ");
  }
  static CString FormatPane(int value) {
    const std::string digits = std::to_string(value);
    return CString(digits.begin(), digits.end());
  }
  // What was announced once the window has had time to gather and say it, and a while more.
  std::vector<QString> Announced() {
    ProcessUntil([] { return false; }, 600);
    return std::exchange(heard.announced, {});
  }

  IStatusBarBackend* bar = nullptr;
  CHeard heard;
};

TEST_F(AccessibleTest, WindowIsAFrameAndItsAboutBoxADialog) {
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&host);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->role(), QAccessible::Window) << "a frame, whose status bar a screen reader looks for";
  host.ShowAboutBox(u"s/n - 1.2.3 - 4");
  ASSERT_NE(host.AboutBox(), nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(host.AboutBox())->role(), QAccessible::Dialog);
  host.AboutBox()->close();
}

TEST_F(AccessibleTest, ReadingsAreOneReadOnlyLineOfWords) {
  QAccessibleInterface* object = QAccessible::queryAccessibleInterface(panel);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->role(), QAccessible::EditableText);
  EXPECT_EQ(object->text(QAccessible::Name), QStringLiteral("Readings"));
  const QAccessible::State state = object->state();
  EXPECT_TRUE(state.readOnly);
  EXPECT_FALSE(state.editable);
  EXPECT_FALSE(state.multiLine);
  EXPECT_TRUE(state.focusable);
  QAccessibleTextInterface* text = object->textInterface();
  ASSERT_NE(text, nullptr);
  const auto line = [&] { return text->text(0, text->characterCount()); };

  Search();
  ASSERT_TRUE(ProcessUntil([&] { return !line().isEmpty(); }));
  const QString placeholders = QStringLiteral("Temperature no reading, Humidity no reading, Pressure no reading");
  EXPECT_EQ(line(), placeholders);
  EXPECT_EQ(text->text(0, -1), placeholders) << "to the end";
  EXPECT_EQ(text->text(12, 22), QStringLiteral("no reading"));
  EXPECT_EQ(text->cursorPosition(), 0);
  EXPECT_EQ(text->selectionCount(), 0) << "nothing is selected: a reader says no \"selected\"";

  Connected(21);
  const QString readings = QString::fromUtf16(
      u"Temperature +21 degrees Celsius, Humidity 45 %, Pressure 757 "
      u"\u043C\u043C\u0420\u0442.\u0441\u0442.");
  ASSERT_TRUE(ProcessUntil([&] { return line() == readings; })) << line().toStdString();

  // Where the line is: across the panel, each character in turn, for flat review to find.
  host.show();
  ProcessUntil([&] { return panel->isVisible(); });
  const QRect area(panel->mapToGlobal(QPoint(0, 0)), panel->size());
  const QRect first = text->characterRect(0);
  const QRect last = text->characterRect(text->characterCount() - 1);
  EXPECT_TRUE(area.contains(first)) << "first character outside the panel";
  EXPECT_TRUE(area.contains(last)) << "last character outside the panel";
  EXPECT_LT(first.left(), last.left());
  EXPECT_EQ(text->offsetAtPoint(text->characterRect(7).center()), 7);
  EXPECT_EQ(text->characterRect(text->characterCount()), QRect());
  EXPECT_EQ(text->offsetAtPoint(area.bottomRight() + QPoint(5, 5)), -1);
}

// What is announced for each status update, as the dialog makes them once a second: each change
// once, the first texts and repeated ones never, the state before the readings, nothing while
// the window is not the active one.
TEST_F(AccessibleTest, EachChangeIsAnnouncedOnceWhileTheWindowIsActive) {
  host.show();
  host.activateWindow();
  ASSERT_TRUE(ProcessUntil([&] { return host.isActiveWindow(); }));
  const QString unit = QString::fromUtf16(u" \u043C\u043C\u0420\u0442.\u0441\u0442.");
  const auto readings = [&](const char* temperature) {
    return QStringLiteral("Temperature %1 degrees Celsius, Humidity 45 %, Pressure 757")
               .arg(QLatin1String(temperature)) +
           unit;
  };
  const QString none = QStringLiteral("Temperature no reading, Humidity no reading, Pressure no reading");
  struct Step {
    const char* what;
    std::function<void()> update;
    std::vector<QString> announced;
  };
  const Step steps[] = {
      {"the first texts", [&] { Search(); }, {}},
      {"the same again", [&] { Search(); }, {}},
      {"the adapter comes", [&] { Connected(21); }, {QStringLiteral("Nimbrel Connected. ") + readings("+21")}},
      {"the same again", [&] { Connected(21); }, {}},
      {"a new reading", [&] { Connected(-5); }, {readings("-5")}},
      {"a pane's value", [&] { Connected(-5, -7); }, {QStringLiteral("-7")}},
      {"unplugged", [&] { Search(); }, {QStringLiteral("USB Nimbrel Search. ") + none}},
      {"back", [&] { Connected(-5, -7); }, {QStringLiteral("Nimbrel Connected. ") + readings("-5")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int second = 0; second < 2; ++second) step.update();  // the worker repeats itself
    EXPECT_EQ(Announced(), step.announced);
  }

  QDialog other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(ProcessUntil([&] { return other.isActiveWindow(); }));
  Connected(30);
  EXPECT_EQ(Announced(), std::vector<QString>{}) << "said while another window had the focus";
}

// The panes of one status update reach the window in as many wakes as the worker's changes take
// to arrive; those that come within the gathering time are said as one announcement. The gap
// between the two wakes is real time: a machine too busy to keep it short enough skips the case.
TEST_F(AccessibleTest, PaneChangesOfOneUpdateInTwoWakesAreSaidAsOne) {
  host.show();
  host.activateWindow();
  ASSERT_TRUE(ProcessUntil([&] { return host.isActiveWindow(); }));
  const auto* panes = dynamic_cast<const IQtAccessiblePanes*>(bar);
  ASSERT_NE(panes, nullptr);
  Connected(21);
  Announced();  // the first texts
  const auto shows = [&](int pane, int value) { return panes->PaneText(pane).trimmed() == QString::number(value); };
  for (int attempt = 0;; ++attempt) {
    const int third = -10 - attempt;
    const int fourth = -20 - attempt;
    bar->SetText(3, CString(u" ") + FormatPane(third));
    ASSERT_TRUE(ProcessUntil([&] { return shows(3, third); }));
    QElapsedTimer gap;
    gap.start();
    bar->SetText(4, CString(u" ") + FormatPane(fourth));
    ASSERT_TRUE(ProcessUntil([&] { return shows(4, fourth); }));
    const qint64 gapMs = gap.elapsed();
    const std::vector<QString> said = Announced();
    std::printf("the two wakes %lld ms apart\n", static_cast<long long>(gapMs));
    if (gapMs > 100) {
      if (attempt < 4) continue;
      GTEST_SKIP() << "the machine never handed the two wakes over within 100 ms";
    }
    EXPECT_EQ(said, std::vector<QString>{QStringLiteral("%1. %2").arg(third).arg(fourth)});
    break;
  }
}

TEST(SpokenFormsTest, WholeWordsAreSaidInWords) {
  const CSpokenForms forms({{QStringLiteral("oC"), QStringLiteral("degrees Celsius")},
                            {QStringLiteral("----"), QStringLiteral("no reading")}});
  const struct {
    const char* shown;
    const char* said;
  } cases[] = {
      {"Temperature +21 oC", "Temperature +21 degrees Celsius"},
      {"Temperature ----", "Temperature no reading"},
      {"----", "no reading"},
      {"-----", "-----"},            // another word
      {"oCoC 21oC", "oCoC 21oC"},    // within a word
      {"  ---- ", "  no reading "},  // the spaces as they were
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forms.Say(QString::fromLatin1(c.shown)), QString::fromLatin1(c.said)) << c.shown;
  EXPECT_EQ(CSpokenForms().Say(QStringLiteral("x oC")), QStringLiteral("x oC")) << "no forms, no change";
}

}  // namespace
