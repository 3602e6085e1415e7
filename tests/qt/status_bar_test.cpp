// The Qt status bar: answers the worker at once, shows texts queued from any thread, clips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <thread>

#include <QAccessible>
#include "platform/qt/qt_status_bar.h"

namespace {

// The fixture gives each test a fresh six-pane bar, on one application shared by the whole
// process. Texts and parts are set from the test's own thread or from a worker that is joined, and
// processEvents() then runs what was queued before the panes are read back. Results are checked as
// pane text, as rectangles, as pixels of a grabbed image and through Qt's accessibility interface.
void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  // Qt picks its platform while QApplication is constructed, so this must come first; a platform
  // already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "status_bar_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

// Each value is a pane's right edge and the next pane's left: pane 3 runs from 105 to 165.
constexpr int kEdges[6] = {35, 70, 105, 165, 225, 365};

int DarkPixels(const QImage& image, const QRect& area) {
  int n = 0;
  // QRect's bottom() and right() are the last row and column inside it, hence <=: left 38 with
  // width 28 covers columns 38 to 65.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
  return n;
}

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    bar.emplace(nullptr, QApplication::font());
    ASSERT_TRUE(bar->SetParts(6, kEdges));
    bar->resize(400, bar->sizeHint().height());
  }
  // Optional because a widget may be built only once the QApplication exists, which SetUp() sees
  // to.
  std::optional<CQtStatusBar> bar;
};

TEST_F(StatusBarTest, PanesByRightEdgesAndWidthsInTheBarsFont) {
  RECT rect;
  ASSERT_TRUE(bar->GetRect(3, rect));
  EXPECT_EQ(rect.left, 105);
  EXPECT_EQ(rect.right, 165);
  EXPECT_EQ(rect.top, 2) << "a line above and below the panes for the bar's border";
  EXPECT_EQ(rect.bottom, bar->height() - 1);
  EXPECT_FALSE(bar->GetRect(6, rect));
  const int width = bar->TextWidth(u"Nimbrel");
  EXPECT_GT(width, 0);
  EXPECT_GT(bar->TextWidth(u" Nimbrel"), width) << "a space widens a text";
  QFont larger = bar->font();
  larger.setPointSize(30);
  bar->setFont(larger);
  EXPECT_GT(bar->TextWidth(u"Nimbrel"), width) << "measured again in the bar's new font";
}

TEST_F(StatusBarTest, TextsFromAnotherThreadShowInOrderOnTheUiThread) {
  std::thread worker([this] {
    bar->SetText(3, u"first");
    bar->SetText(3, u"-32768");
  });
  // No events run during the join, so a SetText() that waited for this thread would hang here.
  worker.join();
  EXPECT_EQ(bar->PaneText(3), QString()) << "nothing is stored off the user-interface thread";
  QApplication::processEvents();
  EXPECT_EQ(bar->PaneText(3), QStringLiteral("-32768"));
}

TEST_F(StatusBarTest, PartsSetFromAnotherThreadTakeEffectOnTheUiThread) {
  bar->SetText(5, u"last");
  QApplication::processEvents();
  // Without a text in pane 5 first, the later check for an empty one would prove nothing.
  ASSERT_EQ(bar->PaneText(5), QStringLiteral("last"));
  std::thread worker([this] { EXPECT_TRUE(bar->SetParts(3, kEdges)); });
  worker.join();
  EXPECT_EQ(bar->PaneText(5), QStringLiteral("last")) << "the shown texts belong to the user-interface thread";
  QApplication::processEvents();
  EXPECT_EQ(bar->PaneText(5), QString()) << "the pane went with the parts";
  EXPECT_EQ(bar->PaneCount(), 3);
}

TEST_F(StatusBarTest, ATextIsClippedAtItsPanesRightSide) {
  // The text has to be wider than the 35-pixel pane, or the check of pane 1 would pass without any
  // clipping.
  bar->SetText(0, u"WWWWWWWWWWWWWWWW");
  QApplication::processEvents();
  const QImage image = bar->grab().toImage();
  const int h = image.height();
  EXPECT_GT(DarkPixels(image, QRect(3, 3, 30, h - 6)), 10) << "pane 0 shows its text";
  EXPECT_EQ(DarkPixels(image, QRect(38, 3, 28, h - 6)), 0) << "nothing of it runs into pane 1";
}

// That a change is announced, and only a change, is seen on the real accessibility bus by the
// desktop tests: Qt passes events on only while a client is listening.
TEST_F(StatusBarTest, PanesAreAccessibleChildrenReadWithoutTheirCentring) {
  bar->move(100, 50);  // screen coordinates differ from the bar's own
  QAccessibleInterface* object = QAccessible::queryAccessibleInterface(&*bar);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->role(), QAccessible::StatusBar);
  ASSERT_EQ(object->childCount(), 6);
  EXPECT_TRUE(object->child(0)->state().invisible) << "a hidden bar's panes are not on screen";
  EXPECT_TRUE(object->child(0)->state().readOnly);

  bar->SetText(5, u"  Nimbrel Connected  ");
  bar->SetText(3, u" -7 ");
  QApplication::processEvents();
  QAccessibleInterface* pane5 = object->child(5);
  ASSERT_NE(pane5, nullptr);
  EXPECT_EQ(pane5->role(), QAccessible::StaticText);
  EXPECT_EQ(pane5->text(QAccessible::Name), QStringLiteral("Nimbrel Connected")) << "read without the centring";
  EXPECT_EQ(pane5->parent(), object);
  EXPECT_EQ(object->indexOfChild(pane5), 5);
  EXPECT_EQ(object->child(3)->text(QAccessible::Name), QStringLiteral("-7"));
  EXPECT_EQ(object->child(0)->text(QAccessible::Name), QString());
  RECT r;
  ASSERT_TRUE(bar->GetRect(3, r));
  // rect() is in screen coordinates, so the bar's origin is taken off: with the origin at 100, a
  // left of 205 gives 105.
  EXPECT_EQ(object->child(3)->rect().left() - bar->mapToGlobal(QPoint(0, 0)).x(), r.left);
  EXPECT_EQ(object->childAt(bar->mapToGlobal(QPoint(r.left + 2, 5)).x(), bar->mapToGlobal(QPoint(0, 5)).y()),
            object->child(3));
  EXPECT_EQ(object->child(6), nullptr);
  bar->show();
  EXPECT_FALSE(object->child(0)->state().invisible);
}

}  // namespace
