// What the monitor window tells screen readers (the accessibility bus, AT-SPI on Linux) beyond
// what Qt's own widgets tell: the readings panel is a static text named by its lines, and the
// status bar's panes are static texts of their own, children of the bar. Qt builds these
// objects only while an accessibility client is active; otherwise none of this costs anything.
//
// A widget takes part by deriving from one of the two small classes below: this file knows
// them, not the widgets, which include it and not the other way round.
#pragma once

#include <QRect>
#include <QString>

class QObject;
class QWidget;

// A widget that a screen reader reads as one static text, named by what it shows. The widget
// derives from this and hands it each text it shows.
class CQtAccessibleText {
 public:
  // User-interface thread.
  const QString& AccessibleText() const { return m_text; }

 protected:
  CQtAccessibleText() = default;
  ~CQtAccessibleText() = default;
  CQtAccessibleText(const CQtAccessibleText&) = delete;
  CQtAccessibleText& operator=(const CQtAccessibleText&) = delete;

  // User-interface thread: `text` is what `self` (the widget) shows now; a text that differs
  // from the last is told to the bus, one that repeats it is not.
  void SetAccessibleText(QObject* self, QString text);

 private:
  QString m_text;
};

// A widget that paints a row of panes, each read as a static text of its own.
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

// Tells the bus that pane `pane` of `bar` (an IQtAccessiblePanes) shows another text, when a
// client listens.
void NotifyPaneTextChanged(QWidget* bar, int pane);
