#include "platform/qt/qt_panel_surface.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QScreen>
#include <QThread>
#include <algorithm>

namespace {

QColor ToQColor(COLORREF colour) {
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

}  // namespace

QFont CQtPanelSurface::PanelFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans")});
  font.setPointSize(22);
  return font;
}

CQtPanelSurface::CQtPanelSurface(QWidget* parent, int bufferWidth, int bufferHeight)
    : QWidget(parent),
      m_image(std::max(1, bufferWidth), std::max(1, bufferHeight), QImage::Format_RGB32),
      m_font(PanelFont()) {
  m_image.fill(Qt::black);
  // Points turn into pixels at the screen's logical resolution, as on the screen itself
  // (22 pt is 29 pixels at 96 dpi); an image would otherwise use its own default.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const int dpmX = qRound(screen->logicalDotsPerInchX() / 0.0254);
    const int dpmY = qRound(screen->logicalDotsPerInchY() / 0.0254);
    m_image.setDotsPerMeterX(dpmX);
    m_image.setDotsPerMeterY(dpmY);
  }
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
}

void CQtPanelSurface::GetClientSize(int& width, int& height) {
  std::lock_guard<std::mutex> lock(m_sizeMutex);
  // A hidden widget gets its resize event only when shown, and the first drawing comes
  // before that: on its own thread the widget's size is read directly.
  if (QThread::currentThread() == thread()) m_clientSize = size();
  width = m_clientSize.width();
  height = m_clientSize.height();
}

void CQtPanelSurface::BeginDraw() {
  m_drawMutex.lock();
  m_painter.emplace(&m_image);
  m_painter->setFont(m_font);
  // Each line's cell is painted black behind its characters.
  m_painter->setBackgroundMode(Qt::OpaqueMode);
  m_painter->setBackground(QBrush(Qt::black));
  m_painter->setPen(Qt::black);
}

void CQtPanelSurface::EndDraw() {
  if (!m_painter) return;  // an EndDraw without its BeginDraw holds no lock to give back
  m_painter->end();
  m_painter.reset();
  m_drawMutex.unlock();
}

void CQtPanelSurface::FillRect(int x, int y, int width, int height, COLORREF colour) {
  if (m_painter) m_painter->fillRect(QRect(x, y, width, height), ToQColor(colour));
}

void CQtPanelSurface::SetTextColor(COLORREF colour) {
  if (m_painter) m_painter->setPen(ToQColor(colour));
}

void CQtPanelSurface::TextOut(int x, int y, const CString& text) {
  if (!m_painter) return;
  const QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  // x, y name the top-left corner of the text's cell; Qt draws from the baseline.
  m_painter->drawText(QPoint(x, y + m_painter->fontMetrics().ascent()), s);
}

void CQtPanelSurface::Invalidate() {
  // Only records that a paint is due; the paint runs on the user-interface thread.
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

QImage CQtPanelSurface::Buffer() const {
  std::lock_guard<std::mutex> lock(m_drawMutex);
  return m_image.copy();
}

void CQtPanelSurface::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect client = rect();
  const QRect copied = client.intersected(m_image.rect());
  {
    std::lock_guard<std::mutex> lock(m_drawMutex);
    painter.drawImage(QPoint(0, 0), m_image, copied);
  }
  // A control larger than the buffer (a large dialog font) shows black beyond it, the
  // panel's own background, rather than whatever the window held there.
  if (client.width() > copied.width())
    painter.fillRect(QRect(copied.width(), 0, client.width() - copied.width(), client.height()), Qt::black);
  if (client.height() > copied.height())
    painter.fillRect(QRect(0, copied.height(), copied.width(), client.height() - copied.height()), Qt::black);
}

void CQtPanelSurface::resizeEvent(QResizeEvent* event) {
  {
    std::lock_guard<std::mutex> lock(m_sizeMutex);
    m_clientSize = size();
  }
  QWidget::resizeEvent(event);
}

CQtChildControl<IPanelSurface> MakeQtPanelSurface(QWidget* parent, UINT /*id*/, int bufferWidth, int bufferHeight) {
  auto* panel = new CQtPanelSurface(parent, bufferWidth, bufferHeight);  // owned by its Qt parent
  return {panel, panel};
}
