#include "platform/qt/qt_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <utility>
#include <vector>

namespace {

// A widget read as one static text (the readings panel: the three lines it shows, placeholders
// included). Focusable (Qt's widget object reports the focus), so a reader lands on it.
class CQtTextAccessible final : public QAccessibleWidget {
 public:
  CQtTextAccessible(QWidget* widget, const CQtAccessibleText& source)
      : QAccessibleWidget(widget, QAccessible::StaticText), m_source(source) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return m_source.AccessibleText();
    return QAccessibleWidget::text(t);
  }

 private:
  const CQtAccessibleText& m_source;  // the widget itself, which outlives this object
};

// One pane of the status bar. It has no widget of its own: the bar paints its panes.
class CQtPaneAccessible final : public QAccessibleInterface {
 public:
  CQtPaneAccessible(QWidget* bar, const IQtAccessiblePanes& panes, int pane) : m_bar(bar), m_panes(panes), m_pane(pane) {}

  bool isValid() const override { return !m_bar.isNull(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    return m_bar ? m_bar->window()->windowHandle() : nullptr;
  }
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
    return {};
  }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_bar.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QString text(QAccessible::Text t) const override {
    // The spaces that centre a text in its pane are layout, not something to read out.
    if (t == QAccessible::Name && m_bar) return m_panes.PaneText(m_pane).trimmed();
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!m_bar) return {};
    const QRect pane = m_panes.PaneGeometry(m_pane);
    return QRect(m_bar->mapToGlobal(pane.topLeft()), pane.size());
  }
  QAccessible::Role role() const override { return QAccessible::StaticText; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.readOnly = true;
    if (m_bar && !m_bar->isVisible()) state.invisible = true;
    return state;
  }

 private:
  QPointer<QWidget> m_bar;
  const IQtAccessiblePanes& m_panes;  // the bar itself: read only while m_bar is there
  int m_pane;
};

// The status bar, whose children are its panes in order. The panes' objects live as long as
// this one; Qt deletes this one with the bar.
class CQtStatusBarAccessible final : public QAccessibleWidget {
 public:
  CQtStatusBarAccessible(QWidget* bar, const IQtAccessiblePanes& panes)
      : QAccessibleWidget(bar, QAccessible::StatusBar), m_source(panes) {}
  ~CQtStatusBarAccessible() override {
    for (QAccessible::Id id : m_panes) QAccessible::deleteAccessibleInterface(id);
  }
  CQtStatusBarAccessible(const CQtStatusBarAccessible&) = delete;
  CQtStatusBarAccessible& operator=(const CQtStatusBarAccessible&) = delete;

  int childCount() const override { return m_source.PaneCount(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    while (m_panes.size() <= static_cast<std::size_t>(index)) {
      auto* pane = new CQtPaneAccessible(widget(), m_source, static_cast<int>(m_panes.size()));  // owned by Qt's cache
      m_panes.push_back(QAccessible::registerAccessibleInterface(pane));
    }
    return QAccessible::accessibleInterface(m_panes[static_cast<std::size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (std::size_t i = 0; i < m_panes.size(); ++i)
      if (QAccessible::accessibleInterface(m_panes[i]) == child) return static_cast<int>(i);
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint local = widget()->mapFromGlobal(QPoint(x, y));
    for (int i = 0; i < childCount(); ++i)
      if (m_source.PaneGeometry(i).contains(local)) return child(i);
    return nullptr;
  }

 private:
  const IQtAccessiblePanes& m_source;  // the bar itself, which outlives this object
  mutable std::vector<QAccessible::Id> m_panes;
};

QAccessibleInterface* NimbrelAccessibleFactory(const QString& /*key*/, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (const auto* text = dynamic_cast<const CQtAccessibleText*>(widget)) return new CQtTextAccessible(widget, *text);
  if (const auto* panes = dynamic_cast<const IQtAccessiblePanes*>(widget))
    return new CQtStatusBarAccessible(widget, *panes);
  return nullptr;
}

}  // namespace

void EnsureNimbrelAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(NimbrelAccessibleFactory);
    return true;
  }();
  (void)installed;
}

// Both run only when a text changed, so they are not guarded by QAccessible::isActive(): with no
// client listening the event goes nowhere, and the objects Qt builds for it are kept for the next.
void CQtAccessibleText::SetAccessibleText(QObject* self, QString text) {
  if (text == m_text) return;
  m_text = std::move(text);
  QAccessibleEvent nameChanged(self, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&nameChanged);
}

void NotifyPaneTextChanged(QWidget* bar, int pane) {
  QAccessibleInterface* barObject = QAccessible::queryAccessibleInterface(bar);
  QAccessibleInterface* paneObject = barObject != nullptr ? barObject->child(pane) : nullptr;
  if (paneObject == nullptr) return;
  QAccessibleEvent nameChanged(paneObject, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&nameChanged);
}
