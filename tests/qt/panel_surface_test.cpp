// The readings panel drawn by CBUF through the Qt surface, checked by sampling pixels.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QWindow>
#include <QtMath>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_panel_surface.h"
#include "platform/qt/qt_status_bar.h"
#include "presentation/buf.h"
#include "tests/qt/monitor_window.h"
#include "tests/qt/qt_test_support.h"

namespace {

bool IsRed(QRgb p) { return qRed(p) > 150 && qGreen(p) < 80 && qBlue(p) < 80; }
bool IsBlue(QRgb p) { return qBlue(p) > 150 && qRed(p) < 80 && qGreen(p) < 80; }

// Counts the pixels of `area`, given in logical pixels, that pass `test`; the image may hold
// device pixels at any ratio.
int Count(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& test) {
  int n = 0;
  const qreal ratio = image.devicePixelRatio();
  const QRect device(qFloor(area.x() * ratio), qFloor(area.y() * ratio), qCeil(area.width() * ratio),
                     qCeil(area.height() * ratio));
  const QRect r = device.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
  return n;
}

// Text enlarged pixel for pixel from a drawing at 1x is made of 2 x 2 blocks of one colour;
// drawn at the device's resolution, the edges of its strokes cut through such blocks.
void ExpectDrawnAtDeviceResolution(const QImage& shown) {
  int blocks = 0;
  int mixed = 0;
  for (int y = 0; y + 1 < shown.height() && y < qRound(110 * shown.devicePixelRatio()); y += 2) {
    for (int x = 0; x + 1 < shown.width(); x += 2) {
      const QRgb a = shown.pixel(x, y);
      const bool same = a == shown.pixel(x + 1, y) && a == shown.pixel(x, y + 1) && a == shown.pixel(x + 1, y + 1);
      if (same && qGray(a) == 0) continue;  // background
      ++blocks;
      mixed += same ? 0 : 1;
    }
  }
  ASSERT_GT(blocks, 100);
  EXPECT_GT(mixed * 2, blocks) << mixed << " of " << blocks << " blocks of the text are not one colour";
}

class PanelSurfaceTest : public ::testing::Test, public CTestMonitorWindow {
 protected:
  void SetUp() override { ASSERT_NE(MakePanel(), nullptr); }  // CBUF draws on what the host's factory made
  // What is on screen: the widget painted through its paint handler.
  QImage Shown() {
    QApplication::processEvents();
    return panel->grab().toImage();
  }
};

// The template's controls: the readings panel just inside its black frame, the status bar over
// the bottom of the window at its full width; a control the template does not have gets no panel.
TEST_F(PanelSurfaceTest, ControlsArePlacedAsTheTemplateSays) {
  EXPECT_EQ(panel->geometry(), host.ReadingsFrame().adjusted(1, 1, -1, -1));
  EXPECT_EQ(host.CreatePanelSurface(IDC_READINGS + 1, 475, 150), nullptr);
  ASSERT_NE(host.CreateStatusBar(IDC_STATUSBAR), nullptr);
  const auto* bar = host.findChild<CQtStatusBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->geometry(), QRect(0, host.height() - bar->height(), host.width(), bar->height()));
}

TEST_F(PanelSurfaceTest, PlaceholdersInRedThenReadingsInBlue) {
  const QImage empty = Shown();
  EXPECT_EQ(Count(empty, empty.rect(), IsRed), 0);

  const SensorReport zero;
  buf.DrawValues(1, &zero);
  QImage shown = Shown();
  const QRect lines[3] = {QRect(3, 5, 200, 30), QRect(4, 40, 200, 30), QRect(4, 75, 200, 30)};
  for (const QRect& line : lines) {
    SCOPED_TRACE(line.y());
    EXPECT_GT(Count(shown, line, IsRed), 20);
    EXPECT_EQ(Count(shown, line, IsBlue), 0);
  }
  EXPECT_EQ(Count(shown, QRect(0, 0, 475, 4), IsRed), 0) << "the text's cell starts at y = 5";

  SensorReport report;
  report.nTemperature = -5;
  report.nHumidity = 55;
  report.wPressure = 760;
  buf.DrawValues(0, &report);
  shown = Shown();
  for (const QRect& line : lines) EXPECT_GT(Count(shown, line, IsBlue), 20);
  EXPECT_EQ(Count(shown, QRect(0, 0, 475, 150), IsRed), 0) << "the new drawing replaces the placeholders whole";
}

// A drawing under way on the worker holds nothing the user-interface thread needs: between two
// of the worker's calls the panel still gives its previous drawing, whole and at once, and the
// new one appears whole when it ends.
TEST_F(PanelSurfaceTest, BetweenTwoDrawingCallsThePanelGivesThePreviousDrawingWithoutWaiting) {
  const SensorReport zero;
  buf.DrawValues(1, &zero);
  const QRect firstLine(3, 5, 200, 30);
  ASSERT_GT(Count(panel->Buffer(), firstLine, IsRed), 20);

  std::promise<void> begun;
  std::promise<void> go;
  std::atomic<bool> ended{false};
  std::thread drawer([&, goSignal = go.get_future()] {
    panel->BeginDraw();
    panel->FillRect(0, 0, 475, 150, RGB(0, 0, 255));
    begun.set_value();
    // Bounded only so that a panel that makes the other side wait fails rather than hangs.
    goSignal.wait_for(std::chrono::seconds(5));
    panel->EndDraw();
    ended = true;
  });
  begun.get_future().wait();
  const QImage during = panel->Buffer();
  const bool endedBeforeTheAnswer = ended.load();
  go.set_value();
  drawer.join();

  EXPECT_FALSE(endedBeforeTheAnswer) << "the panel waited for the drawing to end";
  EXPECT_GT(Count(during, firstLine, IsRed), 20) << "the previous drawing, as it was";
  EXPECT_EQ(Count(during, QRect(0, 0, 475, 150), IsBlue), 0) << "nothing of the drawing under way";
  const QImage after = panel->Buffer();
  EXPECT_EQ(Count(after, QRect(0, 0, 475, 150), IsRed), 0);
  EXPECT_GT(Count(after, firstLine, IsBlue), 20 * 20);
}

TEST_F(PanelSurfaceTest, PaintShowsTheBufferAndBlackBeyondIt) {
  const SensorReport zero;
  buf.DrawValues(1, &zero);
  panel->resize(520, 170);  // a control larger than its 475 x 150 buffer
  QApplication::processEvents();
  // Painted over white: whatever the paint leaves out shows.
  QImage shown(panel->size() * panel->devicePixelRatioF(), QImage::Format_RGB32);
  shown.setDevicePixelRatio(panel->devicePixelRatioF());
  shown.fill(Qt::white);
  panel->render(&shown);
  ASSERT_EQ(shown.deviceIndependentSize().toSize(), QSize(520, 170));
  EXPECT_GT(Count(shown, QRect(3, 5, 200, 30), IsRed), 20);
  EXPECT_EQ(Count(shown, QRect(475, 0, 45, 170), [](QRgb p) { return qGray(p) != 0; }), 0);
  EXPECT_EQ(Count(shown, QRect(0, 150, 520, 20), [](QRgb p) { return qGray(p) != 0; }), 0);
}

// The line a screen reader reads: the shown lines one after the other (in words where spoken
// forms are set; none are here).
QString ReadLine(QAccessibleInterface* object) {
  QAccessibleTextInterface* text = object->textInterface();
  return text != nullptr ? text->text(0, text->characterCount()) : QString();
}

TEST_F(PanelSurfaceTest, ReadsAsTheLinesItShows) {
  QAccessibleInterface* object = QAccessible::queryAccessibleInterface(panel);
  ASSERT_NE(object, nullptr);

  const SensorReport zero;
  buf.DrawValues(1, &zero);
  Shown();
  const QString placeholders = QStringLiteral("Temperature ----, Humidity -----, Pressure -----");
  EXPECT_EQ(ReadLine(object), placeholders);

  SensorReport report;
  report.nTemperature = -5;
  report.nHumidity = 45;
  report.wPressure = 757;
  buf.DrawValues(0, &report);
  Shown();
  const QString readings =
      QString::fromUtf16(u"Temperature -5 oC, Humidity 45 %, Pressure 757 \u043C\u043C\u0420\u0442.\u0441\u0442.");
  EXPECT_EQ(ReadLine(object), readings);
  buf.DrawValues(1, &report);
  Shown();
  EXPECT_EQ(ReadLine(object), placeholders);
}

// Counts the paints of a widget.
class CPaintCounter final : public QObject {
 public:
  explicit CPaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// The worker's drawings reach the screen and screen readers by themselves, and what is read is
// the last drawing alone, also when the user-interface thread finds several waiting.
TEST_F(PanelSurfaceTest, EachChangeIsPaintedAndReadAsTheLastDrawing) {
  host.show();
  QApplication::processEvents();
  CPaintCounter counter(panel);
  QAccessibleInterface* object = QAccessible::queryAccessibleInterface(panel);
  ASSERT_NE(object, nullptr);
  const auto readings = [](int temperature) {
    SensorReport report;
    report.nTemperature = static_cast<std::int16_t>(temperature);
    report.nHumidity = 45;
    report.wPressure = 757;
    return report;
  };
  const QString unit = QString::fromUtf16(u" \u043C\u043C\u0420\u0442.\u0441\u0442.");
  const struct {
    int mode;
    int temperature;
    QString name;
  } steps[] = {
      {1, 0, QStringLiteral("Temperature ----, Humidity -----, Pressure -----")},
      {0, 21, QStringLiteral("Temperature +21 oC, Humidity 45 %, Pressure 757") + unit},
      {0, -5, QStringLiteral("Temperature -5 oC, Humidity 45 %, Pressure 757") + unit},  // the text alone
      {1, 0, QStringLiteral("Temperature ----, Humidity -----, Pressure -----")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name.toStdString());
    const SensorReport report = readings(step.temperature);
    // Each drawing comes three times, as the worker draws every second while nothing changes.
    for (int i = 0; i < 3; ++i) buf.DrawValues(step.mode, &report);
    counter.paints = 0;
    EXPECT_TRUE(ProcessUntil([&] { return ReadLine(object) == step.name && counter.paints > 0; }))
        << "shown: " << ReadLine(object).toStdString() << ", paints " << counter.paints;
  }
  // A drawing of the same lines on another background is a change too.
  IPanelSurface& surface = *panel;
  surface.BeginDraw();
  surface.FillRect(0, 0, 475, 150, RGB(0, 0, 200));
  surface.SetTextColor(RGB(255, 0, 0));
  surface.TextOut(3, 5, u"Temperature ----");
  surface.TextOut(4, 40, u"Humidity -----");
  surface.TextOut(4, 75, u"Pressure -----");
  surface.EndDraw();
  surface.Invalidate();
  counter.paints = 0;
  EXPECT_TRUE(ProcessUntil([&] { return counter.paints > 0; }));
  EXPECT_GT(Count(Shown(), QRect(0, 0, 475, 150), IsBlue), 1000);
  EXPECT_EQ(ReadLine(object), steps[3].name);
}

TEST_F(PanelSurfaceTest, KeyboardReachesTheReadingsAndTheWindowsMenu) {
  EXPECT_EQ(panel->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  EXPECT_EQ(host.focusWidget(), panel) << "the window opens with the focus on the readings";
  host.show();
  const QPoint corner = panel->mapToGlobal(QPoint(0, 0));
  struct Row {
    int key;
    Qt::KeyboardModifiers mods;
    QPoint at;  // the menu's corner: the focused control's, or the window's for Alt+Space
  } rows[] = {{Qt::Key_Menu, Qt::NoModifier, corner},
              {Qt::Key_F10, Qt::ShiftModifier, corner},
              {Qt::Key_Space, Qt::AltModifier, host.mapToGlobal(QPoint(0, 0))}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    QKeyEvent press(QEvent::KeyPress, row.key, row.mods);
    QApplication::sendEvent(panel, &press);  // the focused panel passes it to its window
    QMenu* menu = host.OpenSystemMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), row.at);
    // The context menu request Qt makes of the same key leaves the open menu as it is.
    QContextMenuEvent again(QContextMenuEvent::Keyboard, QPoint(0, 0), corner);
    QApplication::sendEvent(&host, &again);
    EXPECT_EQ(host.OpenSystemMenu(), menu);
    menu->close();
    QApplication::processEvents();
  }
}

// Run at QT_SCALE_FACTOR 1.5 and 2 as well: the buffer holds device pixels, so the text is drawn
// at the screen's resolution and not enlarged from a drawing at 1x.
TEST_F(PanelSurfaceTest, TextIsDrawnAtTheScreensRatio) {
  SensorReport report;
  report.nTemperature = 21;
  buf.DrawValues(0, &report);
  const QImage shown = Shown();
  const qreal ratio = panel->devicePixelRatioF();
  EXPECT_EQ(shown.devicePixelRatio(), ratio);
  EXPECT_EQ(panel->Buffer().size(), QSize(qCeil(475 * ratio), qCeil(150 * ratio)));
  if (ratio < 1.5) GTEST_SKIP() << "at 1x every pixel is its own";
  ExpectDrawnAtDeviceResolution(shown);
}

// Run with two screens of ratios 1 and 2: the window moved to the other screen gets a buffer
// made anew at that ratio, with the last drawing on it, before any new drawing comes.
TEST_F(PanelSurfaceTest, MovedToAScreenOfAnotherRatioTheBufferIsMadeAnew) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* other = nullptr;
  host.show();
  for (QScreen* screen : screens)
    if (screen->devicePixelRatio() != panel->devicePixelRatioF()) other = screen;
  if (other == nullptr) GTEST_SKIP() << "needs two screens of different ratios";
  const SensorReport zero;
  buf.DrawValues(1, &zero);
  const QImage before = Shown();
  EXPECT_EQ(before.devicePixelRatio(), panel->devicePixelRatioF());

  host.windowHandle()->setScreen(other);
  QApplication::processEvents();
  ASSERT_EQ(panel->devicePixelRatioF(), other->devicePixelRatio());
  EXPECT_EQ(panel->Buffer().devicePixelRatio(), other->devicePixelRatio()) << "made anew when the screen changed";
  const QImage after = Shown();
  EXPECT_GT(Count(after, QRect(3, 5, 200, 30), IsRed), 20) << "the last drawing is on the new buffer";
  if (other->devicePixelRatio() >= 1.5) ExpectDrawnAtDeviceResolution(after);
}

TEST_F(PanelSurfaceTest, FrameAroundTheReadingsHasNoLightSeam) {
  const SensorReport zero;
  buf.DrawValues(1, &zero);
  host.show();
  QApplication::processEvents();
  const QImage window = host.grab().toImage();
  const qreal ratio = window.devicePixelRatio();
  const QRect frame = host.ReadingsFrame();
  // The frame and the panel's edges, in the device pixels wholly inside the frame: three
  // pixels deep on every side.
  const QRect outer(
      QPoint(qCeil(frame.x() * ratio), qCeil(frame.y() * ratio)),
      QPoint(qFloor((frame.x() + frame.width()) * ratio) - 1, qFloor((frame.y() + frame.height()) * ratio) - 1));
  const QRect inner = outer.adjusted(3, 3, -3, -3);
  int light = 0;
  for (int y = outer.top(); y <= outer.bottom(); ++y)
    for (int x = outer.left(); x <= outer.right(); ++x)
      if (!inner.contains(x, y) && qGray(window.pixel(x, y)) > 60) ++light;
  EXPECT_EQ(light, 0) << "at ratio " << ratio;
}

}  // namespace
