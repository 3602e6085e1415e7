// nimbrel-baseline: what the monitor's window costs on its own, for the benchmarks to divide by.
// A fixed-size dialog as large as the monitor's, a 475 x 150 image redrawn and repainted once a
// second, and six labels along the bottom as a status bar; no worker, no device, no file.
//
//   nimbrel-baseline [--size WIDTH HEIGHT]
//
// Without --size the dialog takes the size the monitor's template gives in the application's
// 8-point font; the benchmark passes the size it measured on the monitor's window instead.
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kImageWidth = 475;
constexpr int kImageHeight = 150;
constexpr int kPaneEdges[6] = {35, 70, 105, 165, 225, 365};

class CPanel final : public QWidget {
 public:
  explicit CPanel(QWidget* parent) : QWidget(parent), m_image(kImageWidth, kImageHeight, QImage::Format_RGB32) {
    m_font.setFamilies({QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans")});
    m_font.setPointSize(22);
    setAttribute(Qt::WA_OpaquePaintEvent);
    Redraw();
  }

  // Three lines of large text, as many as the monitor's readings panel draws each second.
  void Redraw() {
    ++m_count;
    m_image.fill(Qt::black);
    QPainter painter(&m_image);
    painter.setFont(m_font);
    painter.setPen(QColor(0, 0, 255));
    const int ascent = painter.fontMetrics().ascent();
    painter.drawText(QPoint(3, 5 + ascent), QStringLiteral("Temperature +%1 oC").arg(m_count % 50));
    painter.drawText(QPoint(4, 40 + ascent), QStringLiteral("Humidity %1 %").arg(m_count % 100));
    painter.drawText(QPoint(4, 75 + ascent), QStringLiteral("Pressure %1").arg(700 + m_count % 100));
    painter.end();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), m_image);
  }

 private:
  QImage m_image;
  QFont m_font;
  int m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QFont font = QApplication::font();
  font.setPointSize(8);

  // The monitor's template: 237 x 96 dialog units of its font.
  const QFontMetrics metrics(font);
  const int average = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  const int baseX = std::max(1, (average / 26 + 1) / 2);
  const int baseY = std::max(1, metrics.height());
  int width = (237 * baseX + 2) / 4;
  int height = (96 * baseY + 4) / 8;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0) {
      width = std::atoi(argv[i + 1]);
      height = std::atoi(argv[i + 2]);
    }
  }

  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("nimbrel-baseline"));
  dialog.setFont(font);
  dialog.setFixedSize(width, height);

  auto* panel = new CPanel(&dialog);  // owned by the dialog
  panel->setGeometry(12, 12, kImageWidth, kImageHeight);

  const int barHeight = metrics.height() + 8;
  int left = 0;
  for (int i = 0; i < 6; ++i) {
    auto* label = new QLabel(i == 5 ? QStringLiteral("USB Nimbrel Search") : QStringLiteral("----"), &dialog);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    const int right = i == 5 ? width : kPaneEdges[i];
    label->setGeometry(left, height - barHeight, right - left, barHeight);
    left = right;
  }

  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, panel, [panel] { panel->Redraw(); });
  timer.start(1000);

  dialog.move(0, 0);
  dialog.exec();  // Esc ends it
  return 0;
}
