#include "platform/qt/qt_panel_surface.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

QColor ToQColor(COLORREF colour) {
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

// A black buffer of `logical` size in device pixels at `ratio`.
QImage MakeBuffer(QSize logical, qreal ratio) {
  if (ratio <= 0) ratio = 1;
  QImage image(static_cast<int>(std::ceil(logical.width() * ratio)),
               static_cast<int>(std::ceil(logical.height() * ratio)), QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::black);
  // Points turn into pixels at the screen's logical resolution, as on the screen itself
  // (22 pt is 29 logical pixels at 96 dpi); an image would otherwise use its own default.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    image.setDotsPerMeterX(qRound(screen->logicalDotsPerInchX() / 0.0254));
    image.setDotsPerMeterY(qRound(screen->logicalDotsPerInchY() / 0.0254));
  }
  return image;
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
      m_bufferSize(std::max(1, bufferWidth), std::max(1, bufferHeight)),
      m_font(PanelFont()),
      m_wake([this] {
        // Every second brings the same drawing while nothing changes: no need to paint it again.
        if (DrawRecorded()) update();
      }) {
  EnsureNimbrelAccessibility();
  // A drawing is a handful of calls; more slots come only if the user-interface thread falls
  // behind by several drawings.
  m_drawing.resize(16);
  m_calls.resize(16);
  m_image = MakeBuffer(m_bufferSize, devicePixelRatioF());
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  // The readings are what a screen-reader user wants first: the panel takes the focus (Tab, or
  // a click) and is the window's first focus, though it has nothing to type into.
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QStringLiteral("Readings"));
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
  m_recording = true;
  m_drawingCount = 0;
  Record(DrawCall::Kind::Begin);
}

void CQtPanelSurface::EndDraw() {
  if (!m_recording) return;  // an EndDraw without its BeginDraw has no drawing to hand over
  m_recording = false;
  // Copied into reused slots: once the texts have been as long before, nothing is allocated.
  std::lock_guard<std::mutex> calls(m_callsMutex);
  for (std::size_t i = 0; i < m_drawingCount; ++i) {
    if (m_callCount == m_calls.size()) m_calls.emplace_back();
    m_calls[m_callCount++] = m_drawing[i];
  }
}

CQtPanelSurface::DrawCall* CQtPanelSurface::Record(DrawCall::Kind kind) {
  if (!m_recording) return nullptr;
  if (m_drawingCount == m_drawing.size()) m_drawing.emplace_back();
  DrawCall* call = &m_drawing[m_drawingCount++];
  call->kind = kind;
  return call;
}

void CQtPanelSurface::FillRect(int x, int y, int width, int height, COLORREF colour) {
  if (DrawCall* call = Record(DrawCall::Kind::Fill)) {
    call->rect = QRect(x, y, width, height);
    call->colour = colour;
  }
}

void CQtPanelSurface::SetTextColor(COLORREF colour) {
  if (DrawCall* call = Record(DrawCall::Kind::TextColor)) call->colour = colour;
}

void CQtPanelSurface::TextOut(int x, int y, const CString& text) {
  if (DrawCall* call = Record(DrawCall::Kind::Text)) {
    call->rect = QRect(x, y, 0, 0);
    call->text.assign(text);
  }
}

void CQtPanelSurface::Invalidate() {
  {
    // While nothing changes every cycle brings the drawing on screen again: drop it here
    // rather than wake the user-interface thread for nothing.
    std::lock_guard<std::mutex> calls(m_callsMutex);
    if (RepeatsLastDrawing()) {
      m_callCount = 0;
      return;
    }
  }
  // Only records that a paint is due; the drawing and the paint run on the user-interface thread.
  m_wake.Wake();
}

bool CQtPanelSurface::RepeatsLastDrawing() const {
  if (m_callCount != m_lastDrawing.size()) return false;
  for (std::size_t i = 0; i < m_callCount; ++i) {
    const DrawCall& a = m_calls[i];
    const DrawCall& b = m_lastDrawing[i];
    if (a.kind != b.kind || a.rect != b.rect || a.colour != b.colour || a.text != b.text) return false;
  }
  return true;
}

bool CQtPanelSurface::DrawRecorded() {
  {
    std::lock_guard<std::mutex> calls(m_callsMutex);
    if (m_callCount == 0) return false;
    if (RepeatsLastDrawing()) {
      m_callCount = 0;
      return false;
    }
    // A user-interface thread that fell behind finds several drawings, each from its Begin: all
    // are carried out in order, and the last alone is what the panel shows and reads as.
    std::size_t lastBegin = m_callCount - 1;
    while (lastBegin > 0 && m_calls[lastBegin].kind != DrawCall::Kind::Begin) --lastBegin;
    m_lastDrawing.assign(m_calls.begin() + static_cast<std::ptrdiff_t>(lastBegin),
                         m_calls.begin() + static_cast<std::ptrdiff_t>(m_callCount));
    std::lock_guard<std::mutex> image(m_drawMutex);
    Draw(m_calls.data(), m_callCount);
    m_callCount = 0;
  }
  // Outside the locks: telling the bus may take a while, and the worker must not wait for it.
  UpdateAccessibleText();
  return true;
}

void CQtPanelSurface::Draw(const DrawCall* calls, std::size_t count) {
  std::optional<QPainter> painter;
  for (std::size_t i = 0; i < count; ++i) {
    const DrawCall& call = calls[i];
    switch (call.kind) {
      case DrawCall::Kind::Begin:
        painter.reset();
        painter.emplace(&m_image);
        painter->setFont(m_font);
        // Each line's cell is painted black behind its characters.
        painter->setBackgroundMode(Qt::OpaqueMode);
        painter->setBackground(QBrush(Qt::black));
        painter->setPen(Qt::black);
        break;
      case DrawCall::Kind::Fill:
        if (painter) painter->fillRect(call.rect, ToQColor(call.colour));
        break;
      case DrawCall::Kind::TextColor:
        if (painter) painter->setPen(ToQColor(call.colour));
        break;
      case DrawCall::Kind::Text:
        if (painter) {
          const QString s = QString::fromUtf16(call.text.data(), static_cast<qsizetype>(call.text.size()));
          // x, y name the top-left corner of the text's cell; Qt draws from the baseline.
          painter->drawText(QPoint(call.rect.x(), call.rect.y() + painter->fontMetrics().ascent()), s);
        }
        break;
    }
  }
}

void CQtPanelSurface::MatchDevicePixelRatio() {
  const qreal ratio = devicePixelRatioF();
  std::lock_guard<std::mutex> calls(m_callsMutex);
  std::lock_guard<std::mutex> image(m_drawMutex);
  if (qFuzzyCompare(ratio, m_image.devicePixelRatio())) return;
  // Scaling the old pixels would blur the text: the last drawing is carried out again instead.
  m_image = MakeBuffer(m_bufferSize, ratio);
  Draw(m_lastDrawing.data(), m_lastDrawing.size());
}

void CQtPanelSurface::UpdateAccessibleText() {
  QStringList lines;
  {
    std::lock_guard<std::mutex> calls(m_callsMutex);
    for (const DrawCall& call : m_lastDrawing)
      if (call.kind == DrawCall::Kind::Text)
        lines << QString::fromUtf16(call.text.data(), static_cast<qsizetype>(call.text.size()));
  }
  SetAccessibleLines(this, lines);
}

QImage CQtPanelSurface::Buffer() {
  (void)DrawRecorded();
  std::lock_guard<std::mutex> lock(m_drawMutex);
  return m_image.copy();
}

void CQtPanelSurface::paintEvent(QPaintEvent* /*event*/) {
  MatchDevicePixelRatio();
  (void)DrawRecorded();
  QPainter painter(this);
  const QRect client = rect();
  const QRect copied = client.intersected(QRect(QPoint(0, 0), m_bufferSize));
  {
    std::lock_guard<std::mutex> lock(m_drawMutex);
    // The buffer is at the widget's ratio: its device pixels land one to one on the screen's.
    const qreal ratio = m_image.devicePixelRatio();
    painter.drawImage(QRectF(copied), m_image,
                      QRectF(copied.x() * ratio, copied.y() * ratio, copied.width() * ratio, copied.height() * ratio));
  }
  // A control larger than the buffer (a large dialog font) shows black beyond it, the
  // panel's own background, rather than whatever the window held there.
  if (client.width() > copied.width())
    painter.fillRect(QRect(copied.width(), 0, client.width() - copied.width(), client.height()), Qt::black);
  if (client.height() > copied.height())
    painter.fillRect(QRect(0, copied.height(), copied.width(), client.height() - copied.height()), Qt::black);
}

bool CQtPanelSurface::event(QEvent* event) {
  // Moved to a screen of another ratio: the buffer is made anew before the next paint needs it.
  if (event->type() == QEvent::ScreenChangeInternal) {
    MatchDevicePixelRatio();
    update();
  }
  return QWidget::event(event);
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
