// What the monitor window tells screen readers (the accessibility bus, AT-SPI on Linux) beyond
// what Qt's own widgets tell, shaped by what a real screen reader (Orca) does with it:
//
// - The window is a frame, the role of a main window: a screen reader looks for the status bar
//   of a frame only (its "read the status bar" command), and reads a dialog's loose texts when
//   the window is focused, which would read the readings once more before their own focus.
// - The readings panel is one read-only line of text (a text object, not a label): it is read
//   once on focus, flat review reads it anew after a change, and its changes are told as text
//   removed and inserted. The line says in words what the panel shows in signs.
// - The status bar's panes are static texts of their own, children of the bar.
// - A change of what the window shows is spoken once, while the window is active, by a
//   notification that appears in the window (see CQtAnnouncer in the source for why that one).
//
// Qt builds these objects only while an accessibility client is active; otherwise none of this
// costs anything. A widget takes part by deriving from one of the two small classes below: this
// file knows them, not the widgets, which include it and not the other way round.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

class QObject;
class QWidget;

// How texts the window shows read aloud: whole words (runs of characters between spaces) that a
// voice would spell out or misread, each with what to say instead. Only what is spoken changes;
// what is drawn stays as it is.
class CSpokenForms {
 public:
  CSpokenForms() = default;
  explicit CSpokenForms(std::vector<std::pair<QString, QString>> words) : m_words(std::move(words)) {}
  QString Say(const QString& shown) const;

 private:
  std::vector<std::pair<QString, QString>> m_words;
};

// The forms the texts of `window` (a top-level widget) and of its children are read with; set
// before they show their first texts. Without them a text is read as it is shown.
void SetSpokenForms(QWidget* window, CSpokenForms forms);

// A widget that a screen reader reads as one read-only line of text, made of the lines the
// widget shows. The widget derives from this and hands it each set of lines it shows.
class CQtAccessibleText {
 public:
  // User-interface thread: the line as it is read (the shown lines joined, in words).
  const QString& AccessibleText() const { return m_text; }

 protected:
  CQtAccessibleText() = default;
  ~CQtAccessibleText() = default;
  CQtAccessibleText(const CQtAccessibleText&) = delete;
  CQtAccessibleText& operator=(const CQtAccessibleText&) = delete;

  // User-interface thread: `lines` are what `self` (the widget) shows now; lines that differ
  // from the last are told to the bus and announced, lines that repeat them are not.
  void SetAccessibleLines(QWidget* self, const QStringList& lines);

 private:
  QString m_text;
};

// A widget that paints a row of panes, each read as a static text of its own. The last pane
// tells the state of the link, and the others the values that go with it.
class IQtAccessiblePanes {
 public:
  // User-interface thread. Geometry in the widget's coordinates.
  virtual int PaneCount() const = 0;
  virtual QString PaneText(int pane) const = 0;
  virtual QRect PaneGeometry(int pane) const = 0;

 protected:
  ~IQtAccessiblePanes() = default;
};

// Makes Qt ask this layer for the accessible objects of the widgets above. Idempotent; the
// widgets call it when they are made.
void EnsureNimbrelAccessibility();

// The window reads as a frame (a main window) rather than as what its class would make it.
void SetAccessibleFrame(QWidget* window);

// Tells the bus that the panes `changed` of `bar` (an IQtAccessiblePanes) show other texts, and
// announces those of them that replaced a text (`replaced`; the first texts are no change):
// the state pane alone when it changed (the values change with it and are read with the bar),
// else the values that changed.
void NotifyPaneTextsChanged(QWidget* bar, const std::vector<int>& changed, const std::vector<int>& replaced);
