// The readings panel drawn by CBUF through the Qt surface, checked by sampling pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <functional>

#include "app/res/resource.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_panel_surface.h"
#include "platform/qt/qt_status_bar.h"
#include "presentation/buf.h"

namespace {

void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "panel_surface_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

bool IsRed(QRgb p) { return qRed(p) > 150 && qGreen(p) < 80 && qBlue(p) < 80; }
bool IsBlue(QRgb p) { return qBlue(p) > 150 && qRed(p) < 80 && qGreen(p) < 80; }

int Count(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& test) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
  return n;
}

class PanelSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buf.Init(host, IDC_READINGS);
    // CBUF draws on what the host's factory made.
    panel = dynamic_cast<CQtPanelSurface*>(lastMade);
    ASSERT_NE(panel, nullptr);
  }
  // What is on screen: the widget painted through its paint handler.
  QImage Shown() {
    QApplication::processEvents();
    return panel->grab().toImage();
  }

  bool appReady = (EnsureApplication(), true);  // before any widget
  IPanelSurface* lastMade = nullptr;
  CQtDialogHost host{QtControlFactories{
      MakeQtStatusBar, [this](QWidget* parent, UINT id, int w, int h) {
        auto control = MakeQtPanelSurface(parent, id, w, h);
        lastMade = control.backend;
        return control;
      }}};
  CBUF buf;
  CQtPanelSurface* panel = nullptr;
};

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
  EXPECT_EQ(Count(shown, QRect(0, 0, shown.width(), 4), IsRed), 0) << "the text's cell starts at y = 5";

  SensorReport report;
  report.nTemperature = -5;
  report.nHumidity = 55;
  report.wPressure = 760;
  buf.DrawValues(0, &report);
  shown = Shown();
  for (const QRect& line : lines) EXPECT_GT(Count(shown, line, IsBlue), 20);
  EXPECT_EQ(Count(shown, shown.rect(), IsRed), 0) << "the new drawing replaces the placeholders whole";
}

TEST_F(PanelSurfaceTest, PaintShowsTheBufferAndBlackBeyondIt) {
  const SensorReport zero;
  buf.DrawValues(1, &zero);
  panel->resize(520, 170);  // a control larger than its 475 x 150 buffer
  const QImage shown = Shown();
  ASSERT_EQ(shown.size(), QSize(520, 170));
  EXPECT_GT(Count(shown, QRect(3, 5, 200, 30), IsRed), 20);
  EXPECT_EQ(Count(shown, QRect(475, 0, 45, 170), [](QRgb p) { return qGray(p) != 0; }), 0);
  EXPECT_EQ(Count(shown, QRect(0, 150, 520, 20), [](QRgb p) { return qGray(p) != 0; }), 0);
}

}  // namespace
