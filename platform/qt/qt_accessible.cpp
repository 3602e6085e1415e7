#include "platform/qt/qt_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

const char* const kFrameProperty = "nimbrelAccessibleFrame";
const char* const kNoteProperty = "nimbrelAccessibleNote";

// Announcements
//
// A change the window shows is spoken by a notification: an object of the notification role,
// in the window, that appears with the words to say and is hidden again at once. Screen readers
// speak a notification as it appears whatever has the focus (Orca: "notification", then its
// name). The plainer means do not speak with Qt 6.4 and Orca 43: Orca drops name changes of
// labels, Qt sends a name or description change with the object where the new text belongs,
// Orca speaks text inserted in a read-only text only when the user caused it (a key, a paste),
// and Qt 6.4 has no announcement event; Orca reads live-region attributes in web pages only.
//
// The parts one status update changes (the readings, then the panes) reach the user-interface
// thread in separate wakes, a few milliseconds apart: they are gathered for a moment and said
// together. The window says nothing while it is not the active window.
//
// The announcer is the window's voice: it also keeps the forms the window's texts are said in.
class CQtAnnouncer final : public QObject {
 public:
  explicit CQtAnnouncer(QWidget* window) : QObject(window), m_window(window) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(kGatherMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Speak(); });
  }

  // The announcer of `widget`'s window, made when first asked for; the window owns it.
  static CQtAnnouncer* Of(QWidget* widget) {
    if (CQtAnnouncer* announcer = Find(widget)) return announcer;
    return new CQtAnnouncer(widget->window());
  }
  // How `widget`'s window says its texts: as they are shown until forms are set for it.
  static const CSpokenForms& FormsOf(const QWidget* widget) {
    static const CSpokenForms kAsShown;
    const CQtAnnouncer* announcer = Find(widget);
    return announcer != nullptr ? announcer->m_forms : kAsShown;
  }
  void SetForms(CSpokenForms forms) { m_forms = std::move(forms); }

  // `text` is said as part `order` of the next announcement; parts are said in their order.
  void Add(int order, QString text) {
    m_parts[order] = std::move(text);
    m_timer.start();
  }
  // Drops the parts from `order` on that are still to be said.
  void DropFrom(int order) { m_parts.erase(m_parts.lower_bound(order), m_parts.end()); }

 private:
  static constexpr int kGatherMs = 150;

  static CQtAnnouncer* Find(const QWidget* widget) {
    for (QObject* child : widget->window()->children())
      if (auto* announcer = dynamic_cast<CQtAnnouncer*>(child)) return announcer;
    return nullptr;
  }

  void Speak() {
    QStringList parts;
    for (const auto& [order, text] : m_parts)
      if (!text.isEmpty()) parts << text;
    m_parts.clear();
    if (parts.isEmpty() || !m_window->isActiveWindow()) return;
    if (!m_note) {
      m_note = new QWidget(m_window);  // owned by the window; never drawn, it is hidden
      m_note->setProperty(kNoteProperty, true);
      m_note->setFocusPolicy(Qt::NoFocus);
      m_note->setAttribute(Qt::WA_TransparentForMouseEvents);
      m_note->setGeometry(0, 0, 1, 1);
    }
    m_note->setAccessibleName(parts.join(QStringLiteral(". ")));
    // Appearing is what is announced; hidden at once, it stays out of the window's reading
    // order (flat review) and out of sight.
    m_note->show();
    m_note->hide();
  }

  QWidget* m_window;
  QPointer<QWidget> m_note;
  std::map<int, QString> m_parts;
  QTimer m_timer;
  CSpokenForms m_forms;
};

// The readings panel: one read-only line of text, focusable (Qt's widget object reports the
// focus), so a reader lands on it and reads it whole.
class CQtTextAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  CQtTextAccessible(QWidget* widget, const CQtAccessibleText& source)
      : QAccessibleWidget(widget, QAccessible::EditableText), m_source(source) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return Line();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.editable = false;
    s.multiLine = false;
    return s;
  }

  // QAccessibleTextInterface: nothing to select, the caret stays at the start.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override {
    const QString& line = Line();
    start = std::clamp(start, 0, static_cast<int>(line.size()));
    end = end < 0 ? static_cast<int>(line.size()) : std::clamp(end, start, static_cast<int>(line.size()));
    return line.mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(Line().size()); }
  // The line is spread across the panel's width: the words said are not the signs drawn, so
  // no character has a place of its own, but a reviewer finds the line where the panel is.
  QRect characterRect(int offset) const override {
    const int count = characterCount();
    if (offset < 0 || offset >= count) return {};
    const QRect panel(widget()->mapToGlobal(QPoint(0, 0)), widget()->size());
    const int left = panel.left() + static_cast<int>(static_cast<long long>(panel.width()) * offset / count);
    const int right = panel.left() + static_cast<int>(static_cast<long long>(panel.width()) * (offset + 1) / count);
    return QRect(left, panel.top(), std::max(1, right - left), panel.height());
  }
  int offsetAtPoint(const QPoint& point) const override {
    const QRect panel(widget()->mapToGlobal(QPoint(0, 0)), widget()->size());
    const int count = characterCount();
    if (!panel.contains(point) || count == 0 || panel.width() <= 0) return -1;
    return std::min(count - 1,
                    static_cast<int>(static_cast<long long>(point.x() - panel.left()) * count / panel.width()));
  }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    (void)offset;
    return {};
  }

 private:
  const QString& Line() const { return m_source.AccessibleText(); }

  const CQtAccessibleText& m_source;  // the widget itself, which outlives this object
};

// One pane of the status bar. It has no widget of its own: the bar paints its panes.
class CQtPaneAccessible final : public QAccessibleInterface {
 public:
  CQtPaneAccessible(QWidget* bar, const IQtAccessiblePanes& panes, int pane)
      : m_bar(bar), m_panes(panes), m_pane(pane) {}

  bool isValid() const override { return !m_bar.isNull(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return m_bar ? m_bar->window()->windowHandle() : nullptr; }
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
    if (t == QAccessible::Name && m_bar) return CQtAnnouncer::FormsOf(m_bar).Say(m_panes.PaneText(m_pane).trimmed());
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
  if (widget->isWindow() && widget->property(kFrameProperty).toBool())
    return new QAccessibleWidget(widget, QAccessible::Window);  // a frame on the bus
  if (widget->property(kNoteProperty).toBool()) return new QAccessibleWidget(widget, QAccessible::Notification);
  return nullptr;
}

// Order of the parts of one announcement: the link's state first, then the readings, then the
// values of the panes.
constexpr int kStateOrder = 0;
constexpr int kReadingsOrder = 1;
constexpr int kPaneOrder = 2;

}  // namespace

QString CSpokenForms::Say(const QString& shown) const {
  if (m_words.empty()) return shown;
  QStringList words = shown.split(QLatin1Char(' '));
  for (QString& word : words) {
    for (const auto& [sign, said] : m_words) {
      if (word == sign) {
        word = said;
        break;
      }
    }
  }
  return words.join(QLatin1Char(' '));
}

void SetSpokenForms(QWidget* window, CSpokenForms forms) { CQtAnnouncer::Of(window)->SetForms(std::move(forms)); }

void EnsureNimbrelAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(NimbrelAccessibleFactory);
    return true;
  }();
  (void)installed;
}

void SetAccessibleFrame(QWidget* window) {
  EnsureNimbrelAccessibility();
  window->setProperty(kFrameProperty, true);
}

// Both run only when a text changed, so they are not guarded by QAccessible::isActive(): with no
// client listening the event goes nowhere, and the objects Qt builds for it are kept for the next.
void CQtAccessibleText::SetAccessibleLines(QWidget* self, const QStringList& lines) {
  const CSpokenForms& forms = CQtAnnouncer::FormsOf(self);
  QStringList said;
  for (const QString& line : lines) said << forms.Say(line);
  QString text = said.join(QStringLiteral(", "));
  if (text == m_text) return;
  QString old = std::exchange(m_text, std::move(text));
  // The whole line is replaced: a reader that keeps the text (flat review, braille) follows.
  if (!old.isEmpty()) {
    QAccessibleTextRemoveEvent removed(self, 0, old);
    QAccessible::updateAccessibility(&removed);
  }
  if (!m_text.isEmpty()) {
    QAccessibleTextInsertEvent inserted(self, 0, m_text);
    QAccessible::updateAccessibility(&inserted);
  }
  // The first lines are what the window opens with, read on focus: no change to announce.
  if (!old.isEmpty()) CQtAnnouncer::Of(self)->Add(kReadingsOrder, m_text);
}

void NotifyPaneTextsChanged(QWidget* bar, const std::vector<int>& changed, const std::vector<int>& replaced) {
  QAccessibleInterface* barObject = QAccessible::queryAccessibleInterface(bar);
  for (int pane : changed) {
    QAccessibleInterface* paneObject = barObject != nullptr ? barObject->child(pane) : nullptr;
    if (paneObject == nullptr) continue;
    QAccessibleEvent nameChanged(paneObject, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
  }
  const auto* panes = dynamic_cast<const IQtAccessiblePanes*>(bar);
  if (panes == nullptr || replaced.empty()) return;
  const CSpokenForms& forms = CQtAnnouncer::FormsOf(bar);
  const auto said = [&](int pane) { return forms.Say(panes->PaneText(pane).trimmed()); };
  CQtAnnouncer* announcer = CQtAnnouncer::Of(bar);
  const int statePane = panes->PaneCount() - 1;
  if (std::find(replaced.begin(), replaced.end(), statePane) != replaced.end()) {
    announcer->DropFrom(kPaneOrder);
    announcer->Add(kStateOrder, said(statePane));
    return;
  }
  for (int pane : replaced) announcer->Add(kPaneOrder + pane, said(pane));
}
