#include "platform/qt/qt_status_bar.h"

#include <qdrawutil.h>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <utility>

namespace {

constexpr int kTextInset = 2;  // the sunken border's width inside each pane
// Centring measures a pane's text with one more space at a time; a few hundred widths cover
// every text of a steady display many times over. Beyond that the memory is started afresh.
constexpr std::size_t kMaxRememberedWidths = 1024;
constexpr std::size_t kPaneTextCapacity = 64;

QString ToQString(const CString& text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

CQtStatusBar::CQtStatusBar(QWidget* parent, const QFont& font)
    : QWidget(parent), m_metrics(font), m_wake([this] { TakePendingTexts(); }) {
  EnsureNimbrelAccessibility();
  setFont(font);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAutoFillBackground(true);
}

bool CQtStatusBar::SetParts(int count, const int* rightEdges) {
  if (count < 0 || (count > 0 && rightEdges == nullptr)) return false;
  std::vector<int> edges(rightEdges, rightEdges + count);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_edges = edges;
  }
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    if (m_pending.size() < static_cast<std::size_t>(count)) {
      m_pending.resize(static_cast<std::size_t>(count));
      m_pendingSet.resize(static_cast<std::size_t>(count), 0);
      m_pendingKnown.resize(static_cast<std::size_t>(count), 0);
    }
    for (CString& text : m_pending) text.reserve(kPaneTextCapacity);
    m_pendingParts = count;
  }
  m_wake.Wake();
  return true;
}

QRect CQtStatusBar::PaneRect(const std::vector<int>& edges, int pane, int width, int height) {
  const int left = pane == 0 ? 0 : edges[static_cast<std::size_t>(pane) - 1];
  const int edge = edges[static_cast<std::size_t>(pane)];
  const int right = edge < 0 ? width : edge;
  // The panes leave a line above and below for the bar's own border, as the native bar does.
  return QRect(QPoint(left, 2), QPoint(right - 1, std::max(2, height - 2)));
}

bool CQtStatusBar::GetRect(int pane, RECT& rect) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Before the bar is first shown its resize event is still pending; its own thread can
  // read the size directly.
  if (QThread::currentThread() == thread()) m_size = size();
  if (pane < 0 || static_cast<std::size_t>(pane) >= m_edges.size()) return false;
  const QRect r = PaneRect(m_edges, pane, m_size.width(), m_size.height());
  rect.left = r.left();
  rect.top = r.top();
  rect.right = r.right() + 1;
  rect.bottom = r.bottom() + 1;
  return true;
}

int CQtStatusBar::TextWidth(const CString& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (const auto known = m_widths.find(text); known != m_widths.end()) return known->second;
  const int width = m_metrics.horizontalAdvance(ToQString(text));
  if (m_widths.size() >= kMaxRememberedWidths) m_widths.clear();
  m_widths.emplace(text, width);
  return width;
}

bool CQtStatusBar::SetText(int pane, const CString& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pane < 0 || static_cast<std::size_t>(pane) >= m_edges.size()) return false;
  }
  // Left for the user-interface thread, not shown from here: the pane texts belong to it. A
  // text set before it picked up the previous one replaces that one, as it would have at once.
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    const auto index = static_cast<std::size_t>(pane);
    if (index >= m_pending.size()) {
      m_pending.resize(index + 1);
      m_pendingSet.resize(index + 1, 0);
      m_pendingKnown.resize(index + 1, 0);
    }
    // The worker sets every pane every cycle; a text the pane shows already, or is about to,
    // needs no wake of the user-interface thread.
    if (m_pendingKnown[index] && m_pending[index] == text) return true;
    m_pending[index].assign(text);
    m_pendingSet[index] = 1;
    m_pendingKnown[index] = 1;
  }
  m_wake.Wake();
  return true;
}

void CQtStatusBar::TakePendingTexts() {
  std::vector<std::pair<int, QString>> texts;
  int parts = -1;
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    parts = std::exchange(m_pendingParts, -1);
    for (std::size_t pane = 0; pane < m_pending.size(); ++pane) {
      if (!m_pendingSet[pane]) continue;
      m_pendingSet[pane] = 0;
      texts.emplace_back(static_cast<int>(pane), ToQString(m_pending[pane]));
    }
  }
  // New panes first: the texts below are for the panes as they are now.
  if (parts >= 0) {
    m_texts.resize(static_cast<std::size_t>(parts));
    update();
  }
  std::vector<int> changed;
  std::vector<int> replaced;  // those that showed a text before: their change is news
  for (const auto& [pane, text] : texts) {
    const bool shown = !PaneText(pane).isEmpty();
    if (!ShowText(pane, text)) continue;
    changed.push_back(pane);
    if (shown) replaced.push_back(pane);
  }
  // One notice for the panes one status update changed, so that they are announced together.
  if (!changed.empty()) NotifyPaneTextsChanged(this, changed, replaced);
}

bool CQtStatusBar::ShowText(int pane, const QString& text) {
  if (pane < 0) return false;
  if (static_cast<std::size_t>(pane) >= m_texts.size()) m_texts.resize(static_cast<std::size_t>(pane) + 1);
  // The worker sets every pane each cycle; a pane whose text stays needs no repaint.
  if (m_texts[static_cast<std::size_t>(pane)] == text) return false;
  m_texts[static_cast<std::size_t>(pane)] = text;
  std::vector<int> edges;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    edges = m_edges;
  }
  if (static_cast<std::size_t>(pane) < edges.size()) {
    update(PaneRect(edges, pane, width(), height()));
  } else {
    update();
  }
  return true;
}

QString CQtStatusBar::PaneText(int pane) const {
  if (pane < 0 || static_cast<std::size_t>(pane) >= m_texts.size()) return {};
  return m_texts[static_cast<std::size_t>(pane)];
}

int CQtStatusBar::PaneCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_edges.size());
}

QRect CQtStatusBar::PaneGeometry(int pane) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (pane < 0 || static_cast<std::size_t>(pane) >= m_edges.size()) return {};
  return PaneRect(m_edges, pane, width(), height());
}

QSize CQtStatusBar::sizeHint() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int right = m_edges.empty() ? 0 : std::max(0, m_edges.back());
  return {right, m_metrics.height() + 2 * kTextInset + 4};
}

void CQtStatusBar::paintEvent(QPaintEvent* /*event*/) {
  std::vector<int> edges;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    edges = m_edges;
  }
  QPainter painter(this);
  for (std::size_t pane = 0; pane < edges.size(); ++pane) {
    const QRect r = PaneRect(edges, static_cast<int>(pane), width(), height());
    // Every style draws this the same: some draw no frame at all for status bar items.
    qDrawShadePanel(&painter, r, palette(), true, 1);
    // Drawn from the pane's left side and cut at its right side, so spaces put in front of a
    // text move it right and the rest is clipped, never wrapped or elided.
    const QRect inner = r.adjusted(kTextInset, 1, -1, -1);
    if (pane < m_texts.size() && inner.isValid()) {
      painter.save();
      painter.setClipRect(inner);
      painter.setPen(palette().color(QPalette::WindowText));
      painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_texts[pane]);
      painter.restore();
    }
  }
}

void CQtStatusBar::resizeEvent(QResizeEvent* event) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_size = size();
  }
  QWidget::resizeEvent(event);
}

void CQtStatusBar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_metrics = QFontMetrics(font());
    m_widths.clear();
  }
  QWidget::changeEvent(event);
}

CQtChildControl<IStatusBarBackend> MakeQtStatusBar(QWidget* parent, UINT /*id*/, const QFont& font) {
  auto* bar = new CQtStatusBar(parent, font);  // owned by its Qt parent
  return {bar, bar};
}
